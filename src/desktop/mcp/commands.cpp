/*
 * Registers the commands that link the pages to the endpoint: one opens the request gate, one
 * sends a reply line to a numbered connection, and one returns the command line that starts a
 * bridge. They share the Relay held in the application's state, and turn a failed argument, lookup
 * or write into a rejection.
 */
#include "desktop/mcp/commands.h"

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/mcp/bridge.h"
#include "desktop/mcp/endpoint.h"
#include "dispatch/dispatcher.h"

namespace lunso::mcp {
namespace {

using dispatch::Args;
using dispatch::reject;
using shell::Reply;

Emitter emitter(shell::AppHandle& app) {
  return [&app](const RequestEvent& event) { app.emit(kRequestEvent, to_json(event)); };
}

} // namespace

void register_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.register_handler("mcp_ready", [](Args& args) -> Reply {
    auto relay = args.state<Relay>("relay");
    if (!relay) return reject(relay.error());
    mcp_ready(**relay, emitter(args.app()));
    return dispatch::null_reply();
  });

  dispatcher.register_handler("mcp_reply", [](Args& args) -> Reply {
    auto conn = args.get<std::uint64_t>("conn");
    if (!conn) return reject(conn.error());
    auto line = args.get<std::string>("line");
    if (!line) return reject(line.error());
    auto relay = args.state<Relay>("relay");
    if (!relay) return reject(relay.error());
    // The shared pointer keeps the socket open for this write even if the connection leaves the
    // table meanwhile.
    auto side = (*relay)->find_conn(*conn);
    if (!side) return reject("closed");
    // The command runs on the blocking pool already: a peer that does not read may hold the
    // write for its whole limit without holding a worker.
    auto written = write_line(*side, *line);
    if (!written) return reject(std::move(written.error()));
    return dispatch::null_reply();
  });

  dispatcher.register_handler("agent_mcp_bridge", [](Args& args) -> Reply {
    auto relay = args.state<Relay>("relay");
    if (!relay) return reject(relay.error());
    // Rejected until the endpoint file is written, since its path is among the arguments, as is
    // the calling window's label.
    auto launch = bridge_launch(**relay, args.window_label());
    if (!launch) return reject(std::move(launch.error()));
    base::Json out = base::Json::object();
    out["command"] = launch->command;
    out["args"] = launch->args;
    return Reply(std::move(out));
  });
}

} // namespace lunso::mcp
