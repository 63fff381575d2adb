#pragma once
// Stand-ins for the subsystems that are not built yet: the sign-in and the relays, the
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
#include "shell/scheme.h"

namespace lunso::app {

// Sign-in: no sign-in in progress, no held browser connection, counter 0.
struct OAuth {
  std::uint64_t sign_ins = 0;
};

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

// A "workspace-media" request: refused from a web tab, and otherwise not found while the local
// endpoints that serve workspace media are not built.
inline shell::SchemeResponse media_respond(shell::AppHandle& /*app*/, const std::string& label,
                                           const shell::SchemeRequest& /*request*/) {
  shell::SchemeResponse response;
  response.status = label.starts_with("web-") ? 403 : 404;
  return response;
}

} // namespace lunso::app
