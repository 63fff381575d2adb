/*
 * Holds files handed to the application until a caller fetches them. hand_over checks a path and
 * queues it; take empties the queue, registers each path under a key and matches it to a known
 * workspace; locate turns a key back into folder and name, so it finds only what take has
 * registered. Queue and registry have a mutex each, and the two are not held together here. The
 * JSON functions at the end wrap these steps for VaultAccess and the caller.
 */
#include "desktop/windows/opened.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "base/text.h"

namespace lunso::opened {

std::optional<std::string> path_argument(std::span<const std::string> args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& arg = args[1];
  // Reading the argument as lossy text never turns other bytes into '-', so the raw bytes
  // give the same answer without refusing an argument that is not UTF-8.
  if (arg.starts_with("--")) return std::nullopt;
  // An empty argument is returned as it is, and one with a single dash, such as "-x", counts as a
  // path.
  return arg;
}

std::optional<std::string> path_argument(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && i < 2; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return path_argument(args);
}

std::string plain(std::string_view path) {
  std::string text = base::lossy_utf8(path);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix must be tested first, since it also begins with the shorter one.
  // "\\?\UNC\srv\f" becomes "//srv/f", and "\\?\C:\f" becomes "C:/f".
  if (text.starts_with(kUnc)) {
    text.replace(0, kUnc.size(), "\\\\");
  } else if (text.starts_with(kVerbatim)) {
    text.erase(0, kVerbatim.size());
  }
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::optional<std::string> inside(std::string_view path, std::string_view workspace) {
  if (!base::path_lies_in(path, workspace)) return std::nullopt;
  auto all = base::path_components(path);
  auto base_parts = base::path_components(workspace);
  // Equal counts mean the path is the workspace itself, which has no relative name. For
  // "/w/a/b.md" in "/w" the components after the workspace's give "a/b.md".
  if (all.size() <= base_parts.size()) return std::nullopt;
  std::string rel;
  for (std::size_t i = base_parts.size(); i < all.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel += base::lossy_utf8(all[i].text);
  }
  return rel;
}

bool Opened::hand_over(std::string_view path) {
  // The file system is asked before the lock is taken, so a slow disk does not hold up a thread
  // calling take. A missing path, a folder or a device gives false and queues nothing.
  auto canonical = base::canonicalize(path);
  if (!canonical) return false;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::lock_guard lock(m_pending_mutex);
  m_pending.push_back(std::move(*canonical));
  return true;
}

std::optional<Location> Opened::locate(std::string_view key) const {
  std::string path;
  {
    std::lock_guard lock(m_registry_mutex);
    auto it = m_registry.find(std::string(key));
    if (it == m_registry.end()) return std::nullopt;
    // Copied so that the lock covers the lookup alone and the path is split without it.
    path = it->second;
  }
  auto folder = base::parent_path(path);
  auto name = base::file_name(path);
  if (!folder || !name || !base::is_valid_utf8(*name)) return std::nullopt;
  return Location{std::move(*folder), std::move(*name)};
}

std::optional<std::string> Opened::path_of(std::string_view key) const {
  auto location = locate(key);
  if (!location) return std::nullopt;
  return base::join_path(location->folder, location->name);
}

std::vector<OpenRequest> Opened::take(std::span<const std::string> known_workspaces) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(m_pending_mutex);
    // The swap leaves the queue empty, so each queued path is returned by one call; a hand-over
    // arriving afterwards waits for the next.
    taken.swap(m_pending);
  }
  std::vector<OpenRequest> out;
  out.reserve(taken.size());
  std::lock_guard lock(m_registry_mutex);
  for (std::string& path : taken) {
    OpenRequest request;
    request.key = "ext:" + plain(path);
    for (const std::string& workspace : known_workspaces) {
      // A workspace reached through a linked folder still matches; one that no longer
      // exists is passed over.
      auto canonical = base::canonicalize(workspace);
      if (!canonical) continue;
      if (auto rel = inside(path, *canonical)) {
        // Keeps the caller's own spelling of the workspace, not the canonical one used for
        // matching. The first match in the given order wins, which decides between nested
        // workspaces.
        request.workspace = workspace;
        request.rel = std::move(rel);
        break;
      }
    }
    // An existing entry is kept, so a file handed over twice gives two requests with one key. The
    // move comes last because the key and the match above still read the path.
    m_registry.try_emplace(request.key, std::move(path));
    out.push_back(std::move(request));
  }
  return out;
}

std::expected<Json, std::string> request_json(const OpenRequest& request) {
  Json out = Json::object();
  out["key"] = request.key;
  if (request.workspace && request.rel) {
    // Only the workspace needs this test: the key and the relative path have already been through
    // lossy_utf8.
    if (!base::is_valid_utf8(*request.workspace)) {
      return std::unexpected("path contains invalid UTF-8 characters");
    }
    out["workspace"] = *request.workspace;
    out["rel"] = *request.rel;
  }
  return out;
}

std::expected<Json, std::string> take_opened_files(Opened& opened, VaultAccess& vault) {
  const std::vector<std::string> workspaces = vault.known_workspaces();
  const std::vector<OpenRequest> requests = opened.take(workspaces);
  Json out = Json::array();
  for (const OpenRequest& request : requests) {
    auto item = request_json(request);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

std::expected<Json, std::string> open_opened_folder(Opened& opened, VaultAccess& vault, std::string_view key) {
  auto location = opened.locate(key);
  if (!location) return std::unexpected("notOpened");
  auto status = vault.open_dir(location->folder);
  if (!status) return std::unexpected(status.error());
  Json out = Json::object();
  out["status"] = std::move(*status);
  // The file's own folder is what was opened, so its bare name is the relative path: "/a/b.md"
  // opens "/a" with "b.md".
  out["rel"] = location->name;
  return out;
}

} // namespace lunso::opened
