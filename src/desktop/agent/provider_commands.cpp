/*
 * Registers the provider commands on the dispatcher and turns each one's outcome into a reply.
 * Most run in two phases: a factory reads what it needs from Args inside the handler and returns a
 * job, and the job then does the slow work on the blocking pool. Sending a login code and
 * cancelling a login skip the pool and run in the handler itself. Errors travel as strings and end
 * as rejections.
 */
#include "desktop/agent/provider_commands.h"

#include <string>
#include <utility>

#include "desktop/agent/fork.h"
#include "desktop/agent/keys.h"
#include "desktop/agent/login.h"
#include "desktop/agent/providers.h"
#include "dispatch/dispatcher.h"
#include "shell/run_blocking.h"

namespace lunso::agent {
namespace {

using dispatch::Args;
using dispatch::reject;
using shell::Json;
using shell::Reply;

using Answer = std::expected<Json, std::string>;

// Takes the declared arguments, then runs `job` on the blocking pool: these commands wait for
// tools, servers and the network for many seconds.
template <typename Fn>
void blocking_command(dispatch::Dispatcher& dispatcher, std::string_view name, Fn fn) {
  // `fn` is a factory kept for the handler's lifetime and called once per request. This lambda is
  // not mutable, so `fn` must be callable as const.
  dispatcher.register_handler(name, [fn = std::move(fn)](Args& args) -> Reply {
    // Has to come before `fn(args)`: the factories dereference `args.get` unchecked and rely on
    // the declared arguments having been taken.
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    std::function<Answer()> job = fn(args);
    auto answer = shell::run_blocking<Answer>(args.app(), std::move(job));
    // Two layers: an empty outer value means the job gave no answer, while the inner one carries
    // the job's own error text.
    if (!answer) return reject("task failed");
    if (!*answer) return reject(std::move(answer->error()));
    return Reply(std::move(**answer));
  });
}

} // namespace

void register_provider_commands(dispatch::Dispatcher& dispatcher) {
  blocking_command(dispatcher, "agent_providers", [](Args&) {
    return []() -> Answer {
      Json list = Json::array();
      for (const auto& status : provider_statuses()) list.push_back(to_json(status));
      return list;
    };
  });
  // The return type is spelled out because the two returns are lambdas of different types.
  blocking_command(dispatcher, "agent_login_start", [](Args& args) -> std::function<Answer()> {
    auto agents = args.state<Agents>("state");
    // Missing state becomes a job that only fails, so it is rejected through the same path as a
    // failed login.
    if (!agents) return [error = agents.error()]() -> Answer { return std::unexpected(error); };
    // The job owns its strings and its copy of the agents handle. `app` is held by reference and
    // must outlive the job.
    return [&app = args.app(), agents = *agents, label = args.window_label(),
            provider = *args.get<std::string>("provider")]() -> Answer {
      auto started = login_start(app, agents, label, provider);
      if (!started) return std::unexpected(std::move(started.error()));
      return Json(nullptr);
    };
  });
  dispatcher.register_handler("agent_login_code", [](Args& args) -> Reply {
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    auto agents = args.state<Agents>("state");
    if (!agents) return reject(agents.error());
    auto sent = login_code(**agents, args.window_label(), *args.get<std::string>("code"));
    if (!sent) return reject(std::move(sent.error()));
    return dispatch::null_reply();
  });
  dispatcher.register_handler("agent_login_cancel", [](Args& args) -> Reply {
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    auto agents = args.state<Agents>("state");
    if (!agents) return reject(agents.error());
    // The reply is null whatever the cancel did; bad arguments or missing state are what reject.
    login_cancel(**agents, args.window_label());
    return dispatch::null_reply();
  });
  blocking_command(dispatcher, "agent_logout", [](Args& args) {
    return [provider = *args.get<std::string>("provider")]() -> Answer {
      auto answer = logout(provider);
      if (!answer) return std::unexpected(std::move(answer.error()));
      return Json(*answer);
    };
  });
  blocking_command(dispatcher, "agent_opencode_fork", [](Args& args) -> std::function<Answer()> {
    auto agents = args.state<Agents>("state");
    if (!agents) return [error = agents.error()]() -> Answer { return std::unexpected(error); };
    return [agents = *agents, label = args.window_label(), run = *args.get<std::uint64_t>("run"),
            session = *args.get<std::string>("session")]() -> Answer {
      auto forked = opencode_fork(*agents, label, run, session);
      if (!forked) return std::unexpected(std::move(forked.error()));
      return Json(*forked);
    };
  });
  blocking_command(dispatcher, "agent_deepseek_key", [](Args& args) {
    return [key = *args.get<std::string>("key")]() -> Answer {
      auto answer = set_deepseek_key(key);
      if (!answer) return std::unexpected(std::move(answer.error()));
      return Json(*answer);
    };
  });
  blocking_command(dispatcher, "agent_opencode_key", [](Args& args) {
    return [key = *args.get<std::string>("key")]() -> Answer {
      auto answer = set_opencode_key(key);
      if (!answer) return std::unexpected(std::move(answer.error()));
      return Json(*answer);
    };
  });
}

} // namespace lunso::agent
