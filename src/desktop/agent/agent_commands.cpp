/*
 * Registers the agent commands with the dispatcher and turns each call into a call on the agent
 * runtime. A handler first takes its declared arguments, then looks up the shared state it needs,
 * and only then acts; a failure at any of these steps becomes a rejection. Commands that only need
 * the registry share one wrapper, while starting a run and waiting for the PATH register directly
 * because they hand their work to the blocking pool.
 */
#include "desktop/agent/agent_commands.h"

#include <cstdint>
#include <string>
#include <utility>

#include "desktop/agent/runs.h"
#include "desktop/agent/start.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/vault/vault_state.h"
#include "desktop/agent/unix_path.h"
#include "dispatch/dispatcher.h"
#include "shell/run_blocking.h"

namespace lunso::agent {
namespace {

using dispatch::Args;
using dispatch::reject;
using shell::Json;
using shell::Reply;

Reply label_or_null(const std::optional<std::string>& label) {
  return label ? Reply(Json(*label)) : dispatch::null_reply();
}

// Takes the declared arguments first, so a missing or mistyped one is rejected before anything
// else, then looks the registry up.
template <typename Fn>
void with_agents(dispatch::Dispatcher& dispatcher, std::string_view name, Fn fn) {
  dispatcher.register_handler(name, [fn = std::move(fn)](Args& args) -> Reply {
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    auto agents = args.state<Agents>("state");
    if (!agents) return reject(agents.error());
    // The declared arguments have been checked by now, which is why the handlers dereference what
    // args.get returns without testing it.
    return fn(args, **agents);
  });
}

} // namespace

// The start handler captures its own copy of the tool context, so the caller's object need not
// outlive the registration.
void register_commands(dispatch::Dispatcher& dispatcher, const ToolContext& tools) {
  // The whole start blocks (the agent PATH wait, version probes, the spawner): on the blocking
  // pool, not on a worker.
  dispatcher.register_handler("agent_start", [tools](Args& args) -> Reply {
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    // The declared check only covers the argument as JSON; its contents are read here, and an
    // error is reported against "opts" before any state is looked up.
    auto opts = read_start_options(*args.get<Json>("opts"));
    if (!opts) return reject(args.invalid("opts", opts.error()));
    auto agents = args.state<Agents>("state");
    if (!agents) return reject(agents.error());
    auto vault = args.state<vault::VaultState>("vault");
    if (!vault) return reject(vault.error());
    auto relay = args.state<mcp::Relay>("relay");
    if (!relay) return reject(relay.error());
    StartServices services{args.app(), *agents, *vault, *relay};
    // Taken from the request, not from an argument, so the run is started under the window that
    // called.
    std::string label = args.window_label();
    using Started = std::expected<std::uint64_t, std::string>;
    // The job captures its own services, label, options and tools, and refers to nothing in the
    // request by itself.
    auto started = shell::run_blocking<Started>(args.app(), [services, label, opts = std::move(*opts), tools] {
      return start_agent(services, label, opts, tools);
    });
    // There are two layers of failure: the outer one means the job gave no result, the inner one
    // carries the start's own error text.
    if (!started) return reject("agent start did not run");
    if (!*started) return reject(std::move(started->error()));
    return Reply(Json(**started));
  });
  with_agents(dispatcher, "agent_write", [](Args& args, Agents& agents) {
    auto written = write_line(agents, *args.get<std::uint64_t>("run"), *args.get<std::string>("line"));
    if (!written) return reject(std::move(written.error()));
    return dispatch::null_reply();
  });
  with_agents(dispatcher, "agent_stop", [](Args& args, Agents& agents) {
    stop_run(agents, *args.get<std::uint64_t>("run"));
    return dispatch::null_reply();
  });
  with_agents(dispatcher, "agent_stop_all", [](Args& args, Agents& agents) {
    stop_window_runs(agents, args.window_label());
    return dispatch::null_reply();
  });
  with_agents(dispatcher, "agent_claim_chat", [](Args& args, Agents& agents) {
    // "chat" may be left out here, whereas agent_chat_holder requires it. A label in the answer is
    // sent as a string, no label as null.
    return label_or_null(agents.claim_chat(args.window_label(), *args.optional<std::string>("chat")));
  });
  with_agents(dispatcher, "agent_chat_holder", [](Args& args, Agents& agents) {
    return label_or_null(agents.chat_holder(args.window_label(), *args.get<std::string>("chat")));
  });
  // Waits up to 20 seconds after the start: on the blocking pool, not on a worker.
  dispatcher.register_handler("agent_path_settled", [](Args& args) -> Reply {
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    auto settled = shell::run_blocking<bool>(args.app(), [] { return os::agent_path_settled(); });
    // When the blocking job gives no result, the reply is false instead of a rejection.
    return Reply(Json(settled.value_or(false)));
  });
}

} // namespace lunso::agent
