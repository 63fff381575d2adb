#pragma once
// The loopback HTTP/1.1 client of opencode servers, and the extra servers started for one
// operation. The request bytes are fixed to the byte, so the client is our own: a connection per
// request, "Connection: close", the reply read to the end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/net.h"
#include "desktop/agent/spawner.h"
#include "desktop/agent/tools.h"

namespace lunso::agent {

// Which HTTP interface a server offers. Only `Prefixed` routes differ: `Plain` and `Unknown`
// both use the root routes.
enum class OpenCodeApi { Plain = 0, Prefixed = 1, Unknown = 2 };

struct OpenCodeReply {
  std::uint16_t status = 0;
  bool json = false;  // the first "content-type:" line names application/json
  std::string body;   // with chunked coding removed
};

// What a request needs of a server.
struct ServerAddress {
  std::uint16_t port = 0;
  std::string password;
};

// One request to 127.0.0.1:port, all of it (connect, write, head and body) within
// `limits.request` and by `by` when that comes sooner. Any status is a result; errors are the
// system's text (a write or read cut off by the deadline gives the system's text for a timed-out
// call), "connection timed out", "port owned by another user", "reply too large" (more than
// `limits.reply_bytes`), "stream did not contain valid UTF-8", "bad response", "bad status" or a
// `dechunk` text. Before anything is written the server's end of the connection must belong to
// this user, since a free port can be taken by anyone.
std::expected<OpenCodeReply, std::string> opencode_request(std::uint16_t port, std::string_view password,
                                                           std::string_view method, std::string_view path,
                                                           std::string_view body, const OpenCodeLimits& limits = {},
                                                           std::optional<base::Deadline> by = std::nullopt);

// Where an HTTP/1.1 reply read so far ends as its head frames it: at its Content-Length, after
// its last chunk and the trailer, at the head of a 204 or 304; nothing while that is not known
// yet, and never for a reply that ends where the server closes the connection. Given everything
// read so far after every read (as base::read_to_end_by asks), each call searches only the bytes
// no earlier call has searched.
class ReplyEnd {
 public:
  std::optional<std::size_t> operator()(std::string_view read);

 private:
  enum class Framing { Close, Length, Chunked };
  void frame(std::string_view head);
  std::optional<std::size_t> chunked_end(std::string_view read);
  std::optional<std::size_t> trailer_end(std::string_view read);
  // `pattern` in `read` from `from` on.
  std::optional<std::size_t> find(std::string_view read, std::string_view pattern, std::size_t from);

  std::optional<std::size_t> m_body;  // where the body begins, once the head is whole
  Framing m_framing = Framing::Close;
  std::uint64_t m_length = 0;
  std::size_t m_chunk = 0;               // where the next chunk's size line begins
  std::optional<std::size_t> m_trailer;  // where the trailer begins, after the last chunk
  std::size_t m_searched = 0;            // how far the search under way has looked
};

// A whole reply as it came from the server: its status, whether the body is JSON, and the body
// with any chunked coding removed. Errors: "stream did not contain valid UTF-8", "bad response",
// "bad status" or a `dechunk` text.
std::expected<OpenCodeReply, std::string> read_reply(std::string reply);

// Removes chunked transfer coding; "bad chunk", "bad chunk size", "short chunk", "bad chunk end".
std::expected<std::string, std::string> dechunk(std::string_view text);

// The interface style from the reply to "/api/info" and, when it was asked, to "/provider/auth".
OpenCodeApi api_from(const std::expected<OpenCodeReply, std::string>& info,
                     const std::optional<std::expected<OpenCodeReply, std::string>>& auth);
// Asks the server which interface it offers, each request within `limits` and by `by`; every
// failure gives `Unknown`.
OpenCodeApi opencode_api(const ServerAddress& server, const OpenCodeLimits& limits = {},
                         std::optional<base::Deadline> by = std::nullopt);

// An extra opencode server owned by one operation. Dropping it kills its group and the child,
// and reaps the child.
class OpenCodeServer {
 public:
  OpenCodeServer(std::string password, std::uint16_t port, pid_t pid, base::Fd input, OpenCodeApi api);
  OpenCodeServer(OpenCodeServer&& other) noexcept;
  OpenCodeServer& operator=(OpenCodeServer&&) = delete;
  OpenCodeServer(const OpenCodeServer&) = delete;
  ~OpenCodeServer();

  ServerAddress address() const { return {m_port, m_password}; }
  std::uint16_t port() const { return m_port; }
  const std::string& password() const { return m_password; }
  OpenCodeApi api() const { return m_api; }
  pid_t pid() const { return m_pid; }

 private:
  friend struct ServeAccess;
  std::string m_password;
  std::uint16_t m_port;
  pid_t m_pid;
  base::Fd m_input;  // never written; closes with the handle
  OpenCodeApi m_api;
};

// Starts `opencode serve` on a free loopback port, in `folder` when given, with the folder's own
// configuration ignored when `ignore_config`; waits until it answers a probe, at most
// `ctx.opencode`'s attempts and pauses, all probes included. Errors: "opencode-not-found", the
// system's text, "agent spawner is gone", "opencode serve did not start: " and what failed (the
// last probe's request and its error or answer, or how the server ended).
std::expected<OpenCodeServer, std::string> opencode_serve(const std::optional<std::string>& folder,
                                                          bool ignore_config,
                                                          const ToolContext& ctx = process_tools());

} // namespace lunso::agent
