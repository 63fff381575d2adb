#pragma once
// Stand-ins for the subsystems that are not built yet: the sign-in and local endpoints, the
// agent runtime and web tabs. Each registers an empty state in its place and its
// start-up step succeeds, so that the start-up order stays the real one; the owning module
// replaces its stand-in here when it lands.
#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "shell/scheme.h"

namespace lunso::app {

// Sign-in: no sign-in in progress, no held browser connection, counter 0.
struct OAuth {
  std::uint64_t sign_ins = 0;
};

// The local endpoints: no connections, the request gate closed. No endpoint is bound and no
// endpoint file is written.
struct Relay {
  std::atomic<bool> gate_open{false};
};

// The agent runtime: no runs, no sign-in process, no chat claims.
struct Agents {
  std::uint64_t next_run = 0;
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

// The MCP stdio bridge; ends at once with status 0 while the endpoints are not built.
inline int mcp_run_bridge(const std::optional<std::string>& /*endpoint*/, const std::optional<std::string>& /*panel*/) {
  return 0;
}

} // namespace lunso::app
