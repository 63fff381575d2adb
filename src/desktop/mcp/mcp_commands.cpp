#include "desktop/mcp/mcp_commands.h"

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/mcp/stdio_bridge.h"
#include "desktop/mcp/endpoint.h"
#include "dispatch/dispatcher.h"

namespace lunso::mcp {
namespace {

using dispatch::Args;
using dispatch::reject;
using shell::Reply;

} // namespace

void register_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.register_handler("mcp_ready", [](Args& args) -> Reply {
    auto relay = args.state<Relay>("relay");
    if (!relay) return reject(relay.error());
    mcp_ready(**relay, app_emitter(args.app()));
    return dispatch::null_reply();
  });

  dispatcher.register_handler("mcp_reply", [](Args& args) -> Reply {
    auto conn = args.get<std::uint64_t>("conn");
    if (!conn) return reject(conn.error());
    auto line = args.get<std::string_view>("line");
    if (!line) return reject(line.error());
    auto relay = args.state<Relay>("relay");
    if (!relay) return reject(relay.error());
    auto side = (*relay)->find_conn(*conn);
    if (!side) return reject("closed");
    // On the main thread, at once, when the socket takes the whole line now (a peer that reads);
    // a line that has to wait for the peer or for another reply goes on, under its write lock,
    // on the blocking pool.
    auto begun = begin_line(side, *line);
    if (!begun) return reject(std::move(begun.error()));
    if (!*begun) return dispatch::null_reply();
    auto rest = std::make_shared<LineRest>(std::move(**begun));
    args.app().spawn_blocking([rest, answer = args.answer_later()] {
      auto written = rest->finish();
      answer.respond(written ? dispatch::null_reply() : reject(std::move(written.error())));
    });
    return dispatch::null_reply();
  });

  dispatcher.register_handler("agent_mcp_bridge", [](Args& args) -> Reply {
    auto relay = args.state<Relay>("relay");
    if (!relay) return reject(relay.error());
    auto launch = bridge_launch(**relay, args.window_label());
    if (!launch) return reject(std::move(launch.error()));
    base::Json out = base::Json::object();
    out["command"] = launch->command;
    out["args"] = launch->args;
    return Reply(std::move(out));
  });
}

} // namespace lunso::mcp
