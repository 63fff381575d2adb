#pragma once
// Stand-ins for the subsystems that are not built yet: the
// agent runtime, web tabs and self-update. Each registers an empty state in its place and its
// start-up step succeeds, so that the start-up order stays the real one; the owning module
// replaces its stand-in here when it lands.
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace lunso::app {

// The agent runtime: no runs, no sign-in process, no chat claims.
struct Agents {
  std::uint64_t next_run = 0;
  // The chat that the window with this label holds: none without chat claims.
  std::optional<std::string> chat_held_by(std::string_view /*label*/) const { return std::nullopt; }
};

// Self-update: state "idle", not busy, no package.
struct Update {
  std::string state = "idle";
  bool busy = false;
  std::optional<std::string> package;
};

// Registers `Update`; never fails while self-update is not built.
inline std::expected<void, std::string> update_init(shell::AppHandle& app) {
  app.state().manage(std::make_shared<Update>());
  return {};
}

// The installed-package finding: which file of the Debian package the running executable is.
// Without self-update no copy counts as installed from the package.
inline std::optional<std::string> find_deb_install() { return std::nullopt; }

// The login-shell PATH query; nothing to start without the agent runtime.
inline void unix_path_start() {}

// Agents are killed on exit and when their window goes; there are none without the runtime.
inline void agent_kill_all_runs(shell::AppHandle& /*app*/) {}

} // namespace lunso::app
