#pragma once
// Files handed to the program: the start-up file and the files of second launches. They wait
// in `pending` until the interface takes them; each taken file gets a key "ext:" + its path
// (in plain form) under which workspace-file operations reach it for the rest of the run.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::opened {

using Json = base::Json;

// The file argument of the process's arguments (bytes, not necessarily UTF-8): argument 1
// unchanged, unless it begins with "--"; none when there is no argument 1. Later arguments
// are ignored.
std::optional<std::string> path_argument(std::span<const std::string> args);
std::optional<std::string> path_argument(int argc, char** argv);

// The path read as text (invalid UTF-8 becomes U+FFFD), a leading "\\?\UNC\" made "\\", else a
// leading "\\?\" dropped, and every backslash made "/". Keys are "ext:" + plain(path).
std::string plain(std::string_view path);

// The path of `path` below `workspace` (an already canonical folder), its components read as
// text and joined by "/"; none when `path` does not lie in it, compared by whole components,
// or is the folder itself.
std::optional<std::string> inside(std::string_view path, std::string_view workspace);

// One taken file as told to the interface. `workspace` and `rel` are both set or both unset.
struct OpenRequest {
  std::string key;
  std::optional<std::string> workspace;  // the containing workspace exactly as the vault lists it
  std::optional<std::string> rel;        // the file's "/"-separated path inside it
};

// A file opened with the application: its folder and its file name.
struct Location {
  std::string folder;
  std::string name;  // valid UTF-8
};

// The shared state `Opened`. Each field has its own mutex, and no call holds both.
class Opened {
 public:
  // Queues the canonical form of `path` (absolute, links, "." and ".." resolved) when it names
  // a regular file; false, with nothing queued, when it cannot be resolved or is not one.
  // Duplicates are kept.
  bool hand_over(std::string_view path);

  // The folder and file name of the file registered under `key` (compared byte for byte);
  // none for an unknown key or a registered path without a parent, without a last component
  // or whose last component is not valid UTF-8.
  std::optional<Location> locate(std::string_view key) const;

  // The full path behind `key`: locate's folder joined with its file name.
  std::optional<std::string> path_of(std::string_view key) const;

  // Empties `pending` and registers each taken path under its key (the first path taken under
  // a key keeps it), matching it against `known_workspaces` in order. The registry stays
  // locked for the whole match, workspaces being made canonical under it.
  std::vector<OpenRequest> take(std::span<const std::string> known_workspaces);

 private:
  std::mutex m_pending_mutex;
  std::vector<std::string> m_pending;
  mutable std::mutex m_registry_mutex;
  std::unordered_map<std::string, std::string> m_registry;
};

// What the two commands need of the vault registry. The vault module supplies the real one
// over its shared state; tests use a fake.
class VaultAccess {
 public:
  virtual ~VaultAccess() = default;
  // The known workspaces (the open one first, then the recent ones, resolved, without
  // duplicates). Takes the vault lock and releases it before returning.
  virtual std::vector<std::string> known_workspaces() = 0;
  // Holding the vault lock for the whole operation: opens `folder` as the open workspace,
  // makes it the first remembered one and writes the settings file. The answer is the vault
  // status record, or the operation's error text ("missing", "drive", "wiki", "system", or the
  // text of a failed settings write).
  virtual std::expected<Json, std::string> open_dir(std::string_view folder) = 0;
};

// The JSON form of a request: {"key"} or {"key", "workspace", "rel"}. Fails when the
// workspace path is not valid UTF-8, which a JSON string cannot carry.
std::expected<Json, std::string> request_json(const OpenRequest& request);

// "take_opened_files": the taken files as a JSON array, in hand-over order. The one failure is
// a workspace path that is not valid UTF-8; the files taken by that call are not queued again.
std::expected<Json, std::string> take_opened_files(Opened& opened, VaultAccess& vault);

// "open_opened_folder": opens the folder of the file behind `key` as the open workspace and
// answers {"status": <vault status>, "rel": <file name>}. "notOpened" for an unknown key;
// the vault's own errors unchanged.
std::expected<Json, std::string> open_opened_folder(Opened& opened, VaultAccess& vault, std::string_view key);

// Registers "take_opened_files" and "open_opened_folder" (opened_commands.cpp). Both take the
// shared `Opened` from the application's state; `vault` reaches the vault registry (it may
// look the vault's shared state up on each call, since that is registered later).
void register_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<VaultAccess> vault);

} // namespace lunso::opened
