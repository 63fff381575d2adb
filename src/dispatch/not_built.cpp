/*
 * Gives each listed command a handler that takes its declared arguments and then rejects, so a bad
 * argument is reported before the missing implementation is.
 */
#include "dispatch/not_built.h"

namespace lunso::dispatch {
namespace {

// Shrinks as the owning modules land.
constexpr std::string_view kNotBuilt[] = {
    // Agent runtime
    "agent_deepseek_key",
    "agent_login_cancel",
    "agent_login_code",
    "agent_login_start",
    "agent_logout",
    "agent_opencode_fork",
    "agent_opencode_key",
    "agent_providers",
    "agent_start",

    // Self-update
    "app_restart",
    "update_check",
    "update_restart",
    "update_state",
};

} // namespace

std::span<const std::string_view> not_built_commands() { return kNotBuilt; }

Handler not_implemented_handler() {
  return [](Args& args) -> shell::Reply {
    if (auto error = take_declared_args(args)) return reject(std::move(*error));
    return reject(std::string(kNotImplemented));
  };
}

// Run it before real handlers are registered: a later registration replaces an earlier one. A name
// absent from the command table is skipped silently.
void register_not_built(Dispatcher& dispatcher) {
  for (std::string_view name : kNotBuilt) dispatcher.register_handler(name, not_implemented_handler());
}

} // namespace lunso::dispatch
