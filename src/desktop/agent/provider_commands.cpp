#include "desktop/agent/provider_commands.h"

#include <string>
#include <utility>

#include "desktop/agent/keys.h"
#include "desktop/agent/providers.h"
#include "dispatch/dispatcher.h"
#include "shell/blocking.h"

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
  dispatcher.register_handler(name, [fn = std::move(fn)](Args& args) -> Reply {
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    std::function<Answer()> job = fn(args);
    auto answer = shell::run_blocking<Answer>(args.app(), std::move(job));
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
