#pragma once
// The file-system plug-in's scope: which paths the interface may reach through it.
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acl/glob.h"
#include "acl/tables.h"

namespace lunso::acl {

// The folders behind the scope variables. An empty folder (not known) leaves every pattern
// that names its variable out of the scope.
struct BaseFolders {
  std::string app_config;      // "$APPCONFIG"
  std::string app_data;        // "$APPDATA"
  std::string app_local_data;  // "$APPLOCALDATA"
  std::string app_cache;       // "$APPCACHE"
  std::string app_log;         // "$APPLOG"

  // The folders of this platform from the configuration, data and cache folders already
  // joined with the application identifier: local data is the data folder, and the log
  // folder is "logs" inside it.
  static BaseFolders from(std::string config_dir, std::string data_dir, std::string cache_dir);
};

// "/"-joined absolute path with "." and empty components dropped and ".." taken away
// lexically (the disk is not consulted). Nothing for an empty or relative path, a path
// holding a NUL byte, or one whose ".." would climb above "/".
std::optional<std::string> normalize_lexically(std::string_view path);

// "forbidden path: {}"
std::string forbidden_path_text(std::string_view path);

class FsScope {
 public:
  // `scope` holds {"path": pattern} entries; other entries are ignored.
  FsScope(const PluginScope& scope, const BaseFolders& folders);

  // The path in the form that was checked, or the refusal "forbidden path: {}". The path
  // is judged after lexical normalisation, so the caller must use the returned path for
  // the system call: handing the original on would let the kernel resolve a ".." after a
  // symbolic link differently from what was checked.
  std::expected<std::string, std::string> check(std::string_view path) const;
  bool is_allowed(std::string_view path) const { return check(path).has_value(); }

  // True when a denied path could lie inside `path` (a normalised path) or be the folder of a
  // denied tree: removing or renaming it would take denied files along, out of the deny list.
  bool holds_denied(std::string_view path) const;

  // Run-time widening, kept only while the process runs. False for a path that cannot be
  // normalised.
  bool allow_directory(std::string_view path, bool recursive);
  bool allow_file(std::string_view path);

 private:
  std::vector<PathGlob> m_allow;
  std::vector<PathGlob> m_deny;

  mutable std::mutex m_mutex;  // guards the run-time additions
  std::vector<std::string> m_dirs_recursive;
  std::vector<std::string> m_dirs;
  std::vector<std::string> m_files;
};

} // namespace lunso::acl
