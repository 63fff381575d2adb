#pragma once
// The command adapters of the agent runtime: argument taking, the `Agents` lookup and the reply.
namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::agent {

// "agent_write", "agent_stop", "agent_stop_all", "agent_claim_chat", "agent_chat_holder" and
// "agent_path_settled". Each looks `Agents` up at its call.
void register_commands(dispatch::Dispatcher& dispatcher);

} // namespace lunso::agent
