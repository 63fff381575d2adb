#pragma once
// Forking an opencode run's session just before its latest user message, over the HTTP interface
// of the run's own server or of an extra server started in the run's folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/agent/opencode.h"
#include "desktop/agent/runs.h"
#include "desktop/agent/tools.h"

namespace lunso::agent {

// 4 to 64 bytes of ASCII letters, digits and "_", beginning with `prefix` ("ses_", "msg_").
bool opencode_id_ok(std::string_view id, std::string_view prefix);

// The new session id of a fork reply, when it is a valid one.
std::optional<std::string> forked_session(bool prefixed, std::string_view body);

// Waits for the server's port (giving up past `limits.port_wait` whole seconds), then forks
// `session` before its latest user message, each request within `limits`; the new session id.
std::expected<std::string, std::string> opencode_fork_before_last(const ServerAddress& server, std::string_view session,
                                                                  const OpenCodeLimits& limits = {});

// "agent_opencode_fork" for the run `run` of the window `label`.
std::expected<std::string, std::string> opencode_fork(Agents& agents, std::string_view label, std::uint64_t run,
                                                      std::string_view session, const ToolContext& ctx = process_tools());

} // namespace lunso::agent
