#pragma once
// The command adapters of the MCP endpoint and bridge: "mcp_ready", "mcp_reply" and
// "agent_mcp_bridge". Each looks `Relay` up at its call (mcp::init registers it in the setup step).
namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::mcp {

void register_commands(dispatch::Dispatcher& dispatcher);

} // namespace lunso::mcp
