/*
 * Answers the page's path commands: looking up well-known folders, joining, normalizing and taking
 * paths apart. BaseDirectories::system gathers the folders into a map from name to absolute path,
 * and resolve reads from that map later without asking the system again. normalize_path works on
 * the text alone and gives the final form to joined paths. PathCommands::invoke computes a reply
 * or reports an unknown command, and handle sends that reply directly on the calling thread.
 */
#include "plugins/path.h"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace lunso::shell::plugins {

namespace {

// The accepted names, compared with case. BaseDirectories::resolve tests against this list before
// it looks in the map, so a folder stored under a name that is absent here could not be reached.
constexpr std::array<std::string_view, 22> kNames = {
    "Home",   "Config",  "Data",     "LocalData", "Cache",     "Temp",    "Runtime",      "Font",
    "Executable", "Desktop", "Document", "Download", "Audio",  "Picture", "Public",       "Template",
    "Video",  "AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog"};

// Stores a folder only if it is an absolute path. A null, empty or relative one leaves no entry,
// and resolve then reports that folder as not known.
void put(std::map<std::string, std::string, std::less<>>& out, std::string name, const char* folder) {
  if (folder && *folder == '/') out[std::move(name)] = folder;
}

// The same rule for the app folders, which arrive as strings; emptiness is tested first because
// front() needs a character.
void put(std::map<std::string, std::string, std::less<>>& out, std::string name, const std::string& folder) {
  if (!folder.empty() && folder.front() == '/') out[std::move(name)] = folder;
}

std::string current_folder() {
  std::vector<char> buffer(4096);
  while (true) {
    if (getcwd(buffer.data(), buffer.size())) return buffer.data();
    // ERANGE means the buffer was too small, so it doubles from 4096 bytes; the last size tried is
    // 2 MiB, since 1 MiB does not yet exceed the limit. Other errors, such as a current folder
    // that was deleted, give "/" at once.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "/";
    buffer.resize(buffer.size() * 2);
  }
}

std::string join_all(const std::vector<std::string>& parts, std::string start) {
  std::string out = std::move(start);
  // With an empty start the first part is taken as it is, not joined to nothing, so a relative
  // first part stays relative. With no parts and an empty start the result is ".".
  for (const auto& p : parts) out = out.empty() ? p : base::join_path(out, p);
  return normalize_path(out);
}

} // namespace

bool is_base_directory_name(std::string_view name) {
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::expected<std::string, std::string> BaseDirectories::resolve(std::string_view name) const {
  // Two different failures: this one is a name outside the list, the next a valid name for which
  // this system gave no usable folder.
  if (!is_base_directory_name(name)) return std::unexpected("unknown base directory `" + std::string(name) + "`");
  auto it = m_folders.find(name);
  if (it == m_folders.end()) return std::unexpected("the " + std::string(name) + " folder is not known on this system");
  return it->second;
}

BaseDirectories BaseDirectories::system(const std::string& app_config, const std::string& app_data,
                                        const std::string& app_cache) {
  std::map<std::string, std::string, std::less<>> f;
  const char* home = g_get_home_dir();
  put(f, "Home", home);
  put(f, "Config", g_get_user_config_dir());
  put(f, "Data", g_get_user_data_dir());
  // "Data" and "LocalData" share one folder here, as do "AppData" and "AppLocalData" below.
  put(f, "LocalData", g_get_user_data_dir());
  put(f, "Cache", g_get_user_cache_dir());
  put(f, "Temp", g_get_tmp_dir());
  // Read from the environment itself: g_get_user_runtime_dir would fall back to the cache folder
  // when the variable is unset, whereas here "Runtime" then stays unknown.
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR")) put(f, "Runtime", runtime);
  // The folder is tested before joining, because the result of a join would no longer show that
  // its base was missing or relative.
  if (const char* data = g_get_user_data_dir(); data && *data == '/') f["Font"] = base::join_path(data, "fonts");
  if (home && *home == '/') f["Executable"] = base::join_path(home, ".local/bin");
  // GLib returns null for a special folder that is not set up, which put skips. The strings belong
  // to GLib and are not freed here.
  put(f, "Desktop", g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP));
  put(f, "Document", g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS));
  put(f, "Download", g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD));
  put(f, "Audio", g_get_user_special_dir(G_USER_DIRECTORY_MUSIC));
  put(f, "Picture", g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
  put(f, "Public", g_get_user_special_dir(G_USER_DIRECTORY_PUBLIC_SHARE));
  put(f, "Template", g_get_user_special_dir(G_USER_DIRECTORY_TEMPLATES));
  put(f, "Video", g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS));
  put(f, "AppConfig", app_config);
  put(f, "AppData", app_data);
  put(f, "AppLocalData", app_data);
  put(f, "AppCache", app_cache);
  if (!app_data.empty() && app_data.front() == '/') f["AppLog"] = base::join_path(app_data, "logs");
  return BaseDirectories(std::move(f));
}

// Symbolic links are not looked at, so "/a/link/.." becomes "/a" wherever the link leads.
// "/a/./b//../c" becomes "/a/c": "." and the empty part are skipped, and ".." removes "b".
std::string normalize_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // With `<=` the loop also visits the end position, after a trailing slash or in an empty path.
  // That gives an empty part, which is skipped, and i then passes the size and ends the loop.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it but not an earlier "..": "../x/.." becomes "..", and
      // "../.." stays whole. At the root of an absolute path it is dropped, so "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.push_back('.');  // not `= "."`: a bogus -Wrestrict of GCC 12 (bug 105329)
  return out;
}

// An empty optional means the command is unknown. A known command that fails still gives a Reply,
// a rejection, and handle relies on this difference.
std::optional<Reply> PathCommands::invoke(std::string_view command, const Invoke& call) const {
  CallArgs args(command, call);
  // Paths may hold bytes that are not UTF-8, which JSON text cannot carry. Such a path is changed
  // on the way out and may no longer name the same file.
  auto text = [](std::string value) { return Reply(Json(base::lossy_utf8(value))); };

  if (command == "resolve_directory") {
    auto directory = args.string("directory");
    if (!directory) return reject(directory.error());
    auto path = args.optional_string("path");
    if (!path) return reject(path.error());
    auto folder = m_dirs.resolve(*directory);
    if (!folder) return reject(folder.error());
    // Without a path the folder is returned exactly as stored; with one, the joined path is
    // normalized: "/home/u" and "docs/./a" give "/home/u/docs/a".
    if (!*path) return text(*folder);
    return text(normalize_path(base::join_path(*folder, **path)));
  }
  if (command == "resolve") {
    auto paths = args.strings("paths");
    if (!paths) return reject(paths.error());
    // Starting from the current folder makes a relative list absolute; "join" below starts from
    // nothing and leaves it relative.
    return text(join_all(*paths, current_folder()));
  }
  if (command == "join") {
    auto paths = args.strings("paths");
    if (!paths) return reject(paths.error());
    return text(join_all(*paths, ""));
  }
  if (command == "normalize") {
    auto path = args.string("path");
    if (!path) return reject(path.error());
    return text(normalize_path(*path));
  }
  if (command == "is_absolute") {
    auto path = args.string("path");
    if (!path) return reject(path.error());
    return Reply(Json(base::is_absolute_path(*path)));
  }
  if (command == "dirname") {
    auto path = args.string("path");
    if (!path) return reject(path.error());
    auto parent = base::parent_path(*path);
    if (!parent) return reject("path `" + *path + "` has no parent");
    return text(*parent);
  }
  if (command == "basename") {
    auto path = args.string("path");
    if (!path) return reject(path.error());
    auto ext = args.optional_string("ext");
    if (!ext) return reject(ext.error());
    auto name = base::file_name(*path);
    if (!name) return reject("path `" + *path + "` has no file name");
    if (*ext && !(*ext)->empty()) {
      // The extension may come with or without its dot: "txt" and ".txt" both remove ".txt", so
      // "a.txt" gives "a". The name must be longer than the suffix, so a file called ".txt" keeps
      // its name and does not become empty.
      std::string suffix = (*ext)->front() == '.' ? **ext : "." + **ext;
      if (name->size() > suffix.size() && name->ends_with(suffix)) name->resize(name->size() - suffix.size());
    }
    return text(*name);
  }
  if (command == "extname") {
    auto path = args.string("path");
    if (!path) return reject(path.error());
    auto ext = base::path_extension(*path);
    if (!ext) return reject("path `" + *path + "` has no extension");
    return text(*ext);
  }
  if (command == "resolve_external_bin") {
    // The command is known but refused, so the page gets this text and handle returns true.
    return reject("the shell bundles no external programs");
  }
  return std::nullopt;
}

bool PathCommands::handle(AppHandle&, std::string_view command, Invoke&& call, Responder responder) const {
  auto reply = invoke(command, call);
  // No reply has been sent at this point, so the caller can still answer the call in another way.
  if (!reply) return false;
  responder.respond(std::move(*reply));
  return true;
}

} // namespace lunso::shell::plugins
