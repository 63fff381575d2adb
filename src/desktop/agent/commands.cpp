/*
 * Registers the agent commands that work on runs which already exist, plus the one that waits for
 * the PATH. Each handler takes its declared arguments before it looks up any state, and a failure
 * in either becomes a rejection. Writing, stopping and the chat commands go through one wrapper
 * that hands them the registry; the PATH wait needs no registry and registers directly.
 */
#include "desktop/agent/commands.h"

#include <cstdint>
#include <string>
#include <utility>

#include "desktop/agent/runs.h"
#include "desktop/os/unix_path.h"
#include "dispatch/dispatcher.h"
#include "shell/blocking.h"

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
    // The handlers rely on the check above: they dereference args.get without testing it, so an
    // argument they read has to be a declared one.
    return fn(args, **agents);
  });
}

} // namespace

void register_commands(dispatch::Dispatcher& dispatcher) {
  with_agents(dispatcher, "agent_write", [](Args& args, Agents& agents) {
    auto written = write_line(agents, *args.get<std::uint64_t>("run"), *args.get<std::string>("line"));
    // Of the commands on a single run, only the write can reject at this point; a stop answers
    // null in every case.
    if (!written) return reject(std::move(written.error()));
    return dispatch::null_reply();
  });
  with_agents(dispatcher, "agent_stop", [](Args& args, Agents& agents) {
    stop_run(agents, *args.get<std::uint64_t>("run"));
    return dispatch::null_reply();
  });
  with_agents(dispatcher, "agent_stop_all", [](Args& args, Agents& agents) {
    // The window comes from the request, so a caller cannot name another window's runs in an
    // argument.
    stop_window_runs(agents, args.window_label());
    return dispatch::null_reply();
  });
  with_agents(dispatcher, "agent_claim_chat", [](Args& args, Agents& agents) {
    // A missing "chat" is passed on as no value and is not rejected.
    return label_or_null(agents.claim_chat(args.window_label(), *args.optional<std::string>("chat")));
  });
  with_agents(dispatcher, "agent_chat_holder", [](Args& args, Agents& agents) {
    return label_or_null(agents.chat_holder(args.window_label(), *args.get<std::string>("chat")));
  });
  // Waits up to 20 seconds after the start: on the blocking pool, not on a worker.
  dispatcher.register_handler("agent_path_settled", [](Args& args) -> Reply {
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    auto settled = shell::run_blocking<bool>(args.app(), [] { return os::agent_path_settled(); });
    // A job that gave no result is answered as false, the same as a PATH that has not settled.
    return Reply(Json(settled.value_or(false)));
  });
}

} // namespace lunso::agent
