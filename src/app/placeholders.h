#pragma once
// Stand-ins for the subsystems that are not built yet: the MCP endpoint, the
// agent runtime, web tabs and self-update. Each registers an empty state in its place and its
// start-up step succeeds, so that the start-up order stays the real one; the owning module
// replaces its stand-in here when it lands.
#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace lunso::app {

// The local endpoints: no connections, the request gate closed. No endpoint is bound and no
// endpoint file is written.
struct Relay {
  std::atomic<bool> gate_open{false};
};

// The agent runtime: no runs, no sign-in process, no chat claims.
struct Agents {
  std::uint64_t next_run = 0;
};

// Self-update: state "idle", not busy, no package.
struct Update {
  std::string state = "idle";
  bool busy = false;
  std::optional<std::string> package;
};

// Registers `Relay`; never fails while the endpoints are not built.
inline std::expected<void, std::string> mcp_init(shell::AppHandle& app) {
  app.state().manage(std::make_shared<Relay>());
  return {};
}

// A page of "main" starts loading: the request gate closes until the interface is ready again.
inline void mcp_page_loading(shell::AppHandle& app) {
  if (auto relay = app.state().get<Relay>()) relay->gate_open = false;
}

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

// The MCP stdio bridge; ends at once with status 0 while the endpoints are not built.
inline int mcp_run_bridge(const std::optional<std::string>& /*endpoint*/, const std::optional<std::string>& /*panel*/) {
  return 0;
}

} // namespace lunso::app
