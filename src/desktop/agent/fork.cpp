/*
 * Forks an opencode session just before its latest user message by talking HTTP to a local server.
 * The run's record decides which server: its own, or an extra one started for this call. The steps
 * then depend on each other: wait for the port, find out which of two API shapes the server
 * speaks, fetch the latest user message's id, and post the fork with it. Ids are checked both
 * before they go into a request and when they come out of a reply, and the first failing step ends
 * the work with its error text.
 */
#include "desktop/agent/fork.h"

#include <cerrno>
#include <thread>

#include "base/json.h"
#include "base/net.h"
#include "base/os_error.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::expected<void, std::string> wait_for_port(std::uint16_t port, std::chrono::seconds give_up) {
  const auto first = Clock::now();
  for (;;) {
    auto fd = base::connect_loopback(port, 2000ms);
    if (fd) return {};
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - first) > give_up) {
      return std::unexpected(fd.error() == ETIMEDOUT ? std::string("connection timed out")
                                                     : base::os_error_text(fd.error()));
    }
    std::this_thread::sleep_for(250ms);
  }
}

// The latest user message's id in the messages reply; only the one message found counts.
std::optional<std::string> last_user_message(bool prefixed, std::string_view body) {
  auto value = base::parse_or_none(body);
  if (!value) return std::nullopt;
  const base::Json* found = nullptr;
  if (prefixed) {
    const base::Json* data = base::find_member(*value, "data");
    if (!data || !data->is_array()) return std::nullopt;
    // The request asked for user messages in descending order with a limit of one, so the first
    // user entry is the latest.
    for (const auto& element : *data) {
      if (base::get_string(element, "type") == "user") {
        found = base::find_member(element, "id");
        if (!found) return std::nullopt;
        break;
      }
    }
  } else {
    if (!value->is_array()) return std::nullopt;
    // This reply is the unfiltered message list, so it is walked from its end to reach the latest
    // user message first.
    for (auto it = value->rbegin(); it != value->rend(); ++it) {
      const base::Json* info = base::find_member(*it, "info");
      if (info && base::get_string(*info, "role") == "user") {
        found = base::find_member(*info, "id");
        // Without an id the search stops instead of going on to an older message, which would move
        // the fork point further back.
        if (!found) return std::nullopt;
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  auto id = base::as_string(*found);
  if (!id || !opencode_id_ok(*id, "msg_")) return std::nullopt;
  return id;
}

} // namespace

bool opencode_id_ok(std::string_view id, std::string_view prefix) {
  // The length includes the prefix.
  if (id.size() < 4 || id.size() > 64 || !id.starts_with(prefix)) return false;
  for (char c : id) {
    // No "/", "?" or "%" gets through, so an accepted id can be joined into a request path without
    // escaping.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> forked_session(bool prefixed, std::string_view body) {
  auto value = base::parse_or_none(body);
  if (!value) return std::nullopt;
  const base::Json* holder = &*value;
  if (prefixed) {
    holder = base::find_member(*value, "data");
    if (!holder) return std::nullopt;
  }
  auto id = base::get_string(*holder, "id");
  if (!id || !opencode_id_ok(*id, "ses_")) return std::nullopt;
  return id;
}

std::expected<std::string, std::string> opencode_fork_before_last(const ServerAddress& server, std::string_view session,
                                                                  const OpenCodeLimits& limits) {
  // Has to come before the paths are built, because the session is put into them as it stands.
  if (!opencode_id_ok(session, "ses_")) return std::unexpected(std::string("bad session"));
  if (auto ready = wait_for_port(server.port, limits.port_wait); !ready) return std::unexpected(std::move(ready.error()));
  // The API shape settles the paths, the layout of both replies and the name of the field that
  // carries the message id, so the same flag is used throughout.
  const bool prefixed = opencode_api(server, limits) == OpenCodeApi::Prefixed;
  const std::string s(session);

  auto messages = opencode_request(server.port, server.password, "GET",
                                   prefixed ? "/api/session/" + s + "/message?type=user&order=desc&limit=1"
                                            : "/session/" + s + "/message",
                                   "", limits);
  if (!messages) return std::unexpected(std::move(messages.error()));
  if (messages->status != 200) return std::unexpected("messages: " + std::to_string(messages->status));
  auto message = last_user_message(prefixed, messages->body);
  if (!message) return std::unexpected(std::string("no message to go back to"));

  base::Json body = base::Json::object();
  body[prefixed ? "before" : "messageID"] = *message;
  auto fork = opencode_request(server.port, server.password, "POST",
                               prefixed ? "/api/session/" + s + "/fork" : "/session/" + s + "/fork",
                               base::dump_json(body), limits);
  if (!fork) return std::unexpected(std::move(fork.error()));
  if (fork->status != 200) return std::unexpected("fork: " + std::to_string(fork->status));
  auto id = forked_session(prefixed, fork->body);
  if (!id) return std::unexpected(std::string("fork: no id"));
  return std::move(*id);
}

std::expected<std::string, std::string> opencode_fork(Agents& agents, std::string_view label, std::uint64_t run,
                                                      std::string_view session, const ToolContext& ctx) {
  std::optional<OpenCodeFork> fork;
  {
    std::lock_guard lock(agents.runs_mutex);
    auto it = agents.runs.find(run);
    if (it == agents.runs.end() || it->second.label != label) return std::unexpected(std::string("not running"));
    // The server details are copied so that the lock is released before the waiting and the
    // requests below, which can take seconds. A run of another window gets the same answer as one
    // that does not exist.
    fork = it->second.fork;
  }
  if (!fork) return std::unexpected(std::string("no server"));
  if (auto* own = std::get_if<OwnServer>(&*fork)) {
    return opencode_fork_before_last({own->port, own->password}, session, ctx.opencode);
  }
  const auto& extra = std::get<ExtraServer>(*fork);
  // The server object is held in this scope until the fork has returned, since the requests go to
  // it.
  auto server = opencode_serve(extra.dir, extra.ignore_config, ctx);
  if (!server) return std::unexpected(std::move(server.error()));
  return opencode_fork_before_last(server->address(), session, ctx.opencode);
}

} // namespace lunso::agent
