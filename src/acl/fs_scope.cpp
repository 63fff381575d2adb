/*
 * Turns scope entries into path globs and judges paths against them. The constructor compiles the
 * allow and deny entries once, filling in variables from the base folders. A check first
 * normalises the path, then tries the deny globs, the allow globs and last the folders and files
 * added at run time. Only those additions change after construction, so only they are used under
 * the mutex.
 */
#include "acl/fs_scope.h"

#include <optional>

namespace lunso::acl {

BaseFolders BaseFolders::from(std::string config_dir, std::string data_dir, std::string cache_dir) {
  BaseFolders f;
  f.app_config = std::move(config_dir);
  f.app_data = data_dir;
  f.app_local_data = data_dir;
  // With no data folder this must stay empty: "/logs" would count as a known folder and bring
  // "$APPLOG" patterns into the scope.
  f.app_log = data_dir.empty() ? std::string() : data_dir + "/logs";
  f.app_cache = std::move(cache_dir);
  return f;
}

std::optional<std::string> normalize_lexically(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    // Steps over the slash; after the last component it passes the size and ends the loop.
    // "/a//b/../c" keeps a, drops the empty part, adds and removes b, and gives "/a/c".
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;  // would climb above "/"
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // "/" and "/a/.." leave no parts, and the loop below would return an empty string for them.
  if (parts.empty()) return std::string(1, '/');
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

std::string forbidden_path_text(std::string_view path) {
  std::string out = "forbidden path: ";
  out += path;
  return out;
}

namespace {

// The folder a leading "$NAME" stands for; nothing for an unknown name or folder.
std::optional<std::string> variable_folder(std::string_view name, const BaseFolders& f) {
  const std::string* folder = nullptr;
  if (name == "APPCONFIG") folder = &f.app_config;
  else if (name == "APPDATA") folder = &f.app_data;
  else if (name == "APPLOCALDATA") folder = &f.app_local_data;
  else if (name == "APPCACHE") folder = &f.app_cache;
  else if (name == "APPLOG") folder = &f.app_log;
  if (folder == nullptr || folder->empty()) return std::nullopt;
  // Drops a trailing slash from the folder, since "/d/" followed by "/x" would give "/d//x", which
  // no normalised path equals.
  auto normal = normalize_lexically(*folder);
  if (!normal) return std::nullopt;
  if (*normal == "/") return std::string();  // "$X/rest" then reads "/rest"
  return normal;
}

// A scope pattern with its variable replaced by its folder (as literal text, so a "*" in
// a folder's name is no wildcard). Nothing when the variable has no folder.
std::optional<PathGlob> compile(std::string_view pattern, const BaseFolders& folders) {
  PathGlob glob;
  if (!pattern.empty() && pattern.front() == '$') {
    std::size_t end = 1;
    while (end < pattern.size() && ((pattern[end] >= 'A' && pattern[end] <= 'Z') || pattern[end] == '_')) ++end;
    auto folder = variable_folder(pattern.substr(1, end - 1), folders);
    if (!folder) return std::nullopt;
    std::string_view rest = pattern.substr(end);
    // The root folder comes back empty, and a glob without tokens would match only empty text.
    if (rest.empty() && folder->empty()) {
      glob.literal("/");
      return glob;
    }
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "$APPDATAX" names no variable
    glob.literal(*folder);
    glob.pattern(rest);
    return glob;
  }
  // A bare "**" is refused here as well, although as a glob it would match every path.
  if (pattern.empty() || pattern.front() != '/') return std::nullopt;
  glob.pattern(pattern);
  return glob;
}

void compile_all(const std::vector<Json>& entries, const BaseFolders& folders, std::vector<PathGlob>& out) {
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto it = entry.find("path");
    if (it == entry.end() || !it->is_string()) continue;
    if (auto glob = compile(it->get_ref<const std::string&>(), folders)) out.push_back(std::move(*glob));
  }
}

bool lies_in(std::string_view path, std::string_view dir) {
  // The test below fails for the root: in "/etc" the character after "/" is "e", not a slash.
  if (dir == "/") return true;
  // The slash after the prefix keeps "/a/bc" out of "/a/b".
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return path.substr(0, slash);
}

} // namespace

FsScope::FsScope(const PluginScope& scope, const BaseFolders& folders) {
  compile_all(scope.allow, folders, m_allow);
  compile_all(scope.deny, folders, m_deny);
}

std::expected<std::string, std::string> FsScope::check(std::string_view path) const {
  auto normal = normalize_lexically(path);
  if (!normal) return std::unexpected(forbidden_path_text(path));
  // A deny pattern wins over every allowance, run-time ones included.
  for (const PathGlob& deny : m_deny) {
    if (deny.matches(*normal)) return std::unexpected(forbidden_path_text(path));
  }
  for (const PathGlob& allow : m_allow) {
    if (allow.matches(*normal)) return std::move(*normal);
  }
  std::lock_guard lock(m_mutex);
  for (const std::string& dir : m_dirs_recursive) {
    if (lies_in(*normal, dir)) return std::move(*normal);
  }
  for (const std::string& dir : m_dirs) {
    // Admits the folder and its direct children: "/a" lets "/a/b" through but not "/a/b/c".
    if (*normal == dir || (*normal != "/" && parent_of(*normal) == dir)) return std::move(*normal);
  }
  for (const std::string& file : m_files) {
    if (*normal == file) return std::move(*normal);
  }
  return std::unexpected(forbidden_path_text(path));
}

bool FsScope::holds_denied(std::string_view path) const {
  // The folder itself, or anything below it.
  const std::string below = path == "/" ? std::string(path) : std::string(path) + '/';
  for (const PathGlob& deny : m_deny) {
    if (deny.matches(path) || deny.matches_some_path_from(below)) return true;
  }
  return false;
}

bool FsScope::allow_directory(std::string_view path, bool recursive) {
  auto normal = normalize_lexically(path);
  if (!normal) return false;
  std::lock_guard lock(m_mutex);
  (recursive ? m_dirs_recursive : m_dirs).push_back(std::move(*normal));
  return true;
}

bool FsScope::allow_file(std::string_view path) {
  auto normal = normalize_lexically(path);
  // Stored in normalised form because check compares whole strings; "/a/./f" kept as given would
  // never match.
  if (!normal) return false;
  std::lock_guard lock(m_mutex);
  m_files.push_back(std::move(*normal));
  return true;
}

} // namespace lunso::acl
