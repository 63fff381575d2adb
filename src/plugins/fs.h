#pragma once
// The file-system plug-in's core ("plugin:fs|…"): the 24 granted commands over the scope of
// the access tables. Every path is judged twice before use: its lexical form (no "..", no
// NUL, absolute after an optional base folder) and its real form (every symbolic link
// resolved) must both lie in the scope, and the command then works on the real form, so that
// neither ".." nor a link leads out of the scope. Pure C++ over POSIX and GIO; no display.
//
// Argument shapes (JSON objects, camelCase keys):
//   path commands: {"path", "options": {"baseDir": base-folder name, ...}}
//   handles:       "open"/"create" answer a resource id ("rid"), used by "read", "write",
//                  "seek", "fstat", "ftruncate" and closed by "plugin:resources|close"
//   raw writes:    "write_file"/"write_text_file" may send the bytes as the body with the
//                  headers "path" (percent-encoded) and "options" (percent-encoded JSON);
//                  "write" with the header "rid"
//   watch:         {"paths": [...], "options": {"recursive", "delayMs", "baseDir"}} answers a
//                  resource id; changes reach the calling web view as the event "fs-watch"
//                  {"rid", "kind", "paths"}
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acl/fs_scope.h"
#include "acl/tables.h"
#include "plugins/path.h"
#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

inline constexpr std::string_view kFsWatchEvent = "fs-watch";

// Whether the last component of a path is followed when it is a symbolic link.
enum class FollowLast { Yes, No };

// The path with every symbolic link resolved (at most 40), from an absolute, lexically normal
// path. Components that do not exist are kept as written; the errno of a failed look-up
// (ELOOP for too many links) otherwise.
std::expected<std::string, int> resolve_real(std::string_view path, FollowLast follow);

class FsPlugin {
 public:
  // `scope` is the "fs" entry of the access tables; `folders` fill its variables and `dirs`
  // serve the "baseDir" option.
  FsPlugin(const acl::PluginScope& scope, const acl::BaseFolders& folders, BaseDirectories dirs);
  ~FsPlugin();
  FsPlugin(const FsPlugin&) = delete;
  FsPlugin& operator=(const FsPlugin&) = delete;

  // The real path to work on, or the refusal "forbidden path: {}" (or the OS error of a
  // failed look-up). `base_dir` names a base folder that a relative path is read against.
  std::expected<std::string, std::string> check(std::string_view path, std::optional<std::string_view> base_dir,
                                                FollowLast follow) const;

  // Run-time widening (kept while the process runs): a folder (with everything below it when
  // `recursive`), one file, or a dropped path (a file by itself, a folder recursively). The
  // real form of the path is allowed as well.
  bool allow_directory(std::string_view path, bool recursive);
  bool allow_file(std::string_view path);
  bool allow_dropped(std::string_view path);

  // Runs one command on the calling thread; nothing when the plug-in has no such command.
  std::optional<Reply> invoke(AppHandle& app, std::string_view command, const Invoke& call);
  // The shell's route: the command's work runs on the blocking pool.
  bool handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder);

  // Closes a handle, line reader or watch ("plugin:resources|close"); false for an unknown id.
  bool close_resource(std::uint64_t rid);
  // The exit work: every handle closed, every watch stopped.
  void close_all();

  struct Impl;

 private:
  std::shared_ptr<Impl> m_impl;
};

} // namespace lunso::shell::plugins
