#pragma once
// The command adapters of the agent runtime: argument taking, the `Agents` lookup and the reply.
#include "desktop/agent/tools.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::agent {

// "agent_start", "agent_write", "agent_stop", "agent_stop_all", "agent_claim_chat",
// "agent_chat_holder" and "agent_path_settled". Each looks its shared state up at its call; the
// tools are found through `tools`.
void register_commands(dispatch::Dispatcher& dispatcher, const ToolContext& tools = process_tools());

} // namespace lunso::agent
