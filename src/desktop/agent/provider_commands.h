#pragma once
// The command adapters of provider keys, provider status, sign-in and sign-out, and the opencode
// session fork. The asynchronous ones do their waiting on the blocking pool.
namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::agent {

void register_provider_commands(dispatch::Dispatcher& dispatcher);

} // namespace lunso::agent
