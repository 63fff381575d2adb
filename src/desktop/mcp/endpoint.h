#pragma once
// The MCP endpoint inside the application: a loopback TCP listener guarded by a per-process
// token, published with its port in "mcp-endpoint.json". Each request line of an accepted
// connection becomes an "mcp-request" event; the interface answers with "mcp_reply". A gate
// holds requests back while the interface is not listening.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/net.h"
#include "base/sync.h"
#include "shell/event_backlog.h"

namespace lunso::base {
class BufferedReader;
}
namespace lunso::shell {
class AppHandle;
}

namespace lunso::mcp {

inline constexpr std::string_view kEndpointFileName = "mcp-endpoint.json";
// The most read of an endpoint file, which is well under 100 bytes: its path may name anything,
// /dev/zero included.
inline constexpr std::size_t kEndpointFileMax = 1024;
inline constexpr std::string_view kRequestEvent = "mcp-request";
inline constexpr std::size_t kGateCapacity = 256;
// The gate's queue holds at most this many bytes of request lines as well.
inline constexpr std::size_t kGateBytes = std::size_t(64) << 20;
inline constexpr std::size_t kHandshakeMax = 256;
// A request line, its "\n" included: far above any real MCP message.
inline constexpr std::size_t kLineMax = std::size_t(64) << 20;
// The request bytes the endpoint holds across all its connections at once: their unfinished
// lines, the lines being handed on and those the gate holds. A connection whose bytes would pass
// it is closed.
inline constexpr std::size_t kRequestBytesMax = std::size_t(128) << 20;
// Connections still waiting for their handshake, at most.
inline constexpr std::size_t kWaitingMax = 64;
inline constexpr std::string_view kStillStarting = "Lunso on this computer is still starting. Try again in a moment.";

// The payload of "mcp-request".
struct RequestEvent {
  std::uint64_t conn = 0;
  std::string line;  // as received, without "\n" and a "\r" before it
  bool panel = false;
  std::optional<std::string> window;
  std::optional<std::string> chat;
};
// Takes the event's strings along: a request line may be long.
base::Json to_json(RequestEvent event);

// Requests held back while the interface is not ready.
struct Gate {
  explicit Gate(base::ByteBudget& budget) : held(budget) {}
  std::deque<RequestEvent> pending;  // at most kGateCapacity
  base::BudgetShare held;            // the bytes of the lines in `pending`, at most kGateBytes
  bool ready = false;
  // Removes the requests of connection `conn`, keeping the order of the rest.
  void drop_conn(std::uint64_t conn);
};

// A connection's write side: the accepted socket behind its write lock. Replies in flight
// share it, so the socket stays open until the last of them is written.
struct WriteSide {
  explicit WriteSide(base::Fd fd) : socket(std::move(fd)) {}
  // Held for one whole reply line. Not a mutex: a line begun on the main thread is finished,
  // still under it, on the blocking pool.
  base::HandOffLock lock;
  base::Fd socket;
};

// The endpoint's shared state, registered with the application.
struct Relay {
  std::mutex endpoint_mutex;
  std::optional<std::string> endpoint;  // the endpoint file, once written
  std::string written;                  // what this process wrote into it

  std::mutex conns_mutex;
  std::map<std::uint64_t, std::shared_ptr<WriteSide>> conns;

  std::atomic<std::uint64_t> next{0};

  base::ByteBudget request_bytes{kRequestBytesMax};

  std::mutex gate_mutex;
  Gate gate{request_bytes};

  // The connections' threads are detached: where the application's handle goes before the
  // process ends (the command-line session), they would outlive it. They reach it under this
  // lock, and no more once the end step has set `app_ended`.
  std::shared_mutex app_mutex;
  bool app_ended = false;

  std::optional<std::string> endpoint_path();
  std::shared_ptr<WriteSide> find_conn(std::uint64_t conn);
};

// The content of the endpoint file.
struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
// Compact, "port" then "token", no final newline.
std::string endpoint_text(const Endpoint& endpoint);
// The strict reader of the file: an object with "port" (0-65535) and "token" (a string), other
// keys ignored; nothing for anything else (a wrong type or range, trailing text, invalid UTF-8).
std::optional<Endpoint> read_endpoint(std::string_view text);

// The first line of a connection, once its trailing white space is removed.
struct Handshake {
  std::string token;
  bool panel = false;
  std::optional<std::string> window;
  friend bool operator==(const Handshake&, const Handshake&) = default;
};
// Reads the first line of a connection: at most kHandshakeMax bytes with its "\n"; without a
// "\n" in them, those bytes are the line. Nothing when the connection is to be dropped.
std::optional<std::string> read_handshake(base::BufferedReader& reader);
// "TOKEN", "TOKEN panel", "TOKEN panel main" or "TOKEN panel win-<digits>"; nothing for any
// other form. The token itself is checked by the caller.
std::optional<Handshake> parse_handshake(std::string_view line);

// The top-level "id" of a line that is one JSON object, as written: a view of it in `line`.
// Nothing for a line that is no JSON object or has no "id" (a notification).
std::optional<std::string_view> request_id(std::string_view line);
// JSON text checked already, without the white space between its tokens.
std::string compact_json(std::string_view json);
void append_compact_json(std::string& out, std::string_view json);
// The JSON-RPC error answer to the request whose id is `id` (its JSON text): the id is copied as
// written, without the white space between its tokens. Room for a "\n" is reserved.
std::string error_answer(std::string_view id, std::string_view message);
// The id (compact) inside an error_answer made with `message`; empty for any other text.
std::string_view error_answer_id(std::string_view answer, std::string_view message);
// The JSON-RPC error answer to a request line: nothing unless the line is a JSON object with an
// "id" (of any type, null included). The id is copied as written, without the white space
// between its tokens.
std::optional<std::string> error_reply(std::string_view line, std::string_view message);
// The same answer to a request of which only the first part is at hand (a line too long to
// hold): with the id when that part holds a whole one at the top of a JSON object, else with
// the id null.
std::string error_reply_to_part(std::string_view part, std::string_view message);

// Emits one "mcp-request". `held` counts the line in the request budget; the emitter gives it
// back once the event has gone out. `backlog`, when given, counts it until the pages have run it:
// the connection reads no further while its backlog has no room.
using Emitter = std::function<void(RequestEvent&&, base::BudgetShare&& held,
                                   const std::shared_ptr<shell::EventBacklog>& backlog)>;
// The emitter that sends "mcp-request" to every window of the application.
Emitter app_emitter(shell::AppHandle& app);
// The chat that the window with this label holds, if any.
using ChatLookup = std::function<std::optional<std::string>(std::string_view label)>;

// One request line at the gate: emitted at once when the interface is ready, queued while it is
// not, and refused with kStillStarting (for a request with an id) when the queue is full.
// `held` counts the line in the relay's request budget until the line is delivered or dropped; a
// line that comes without it is counted here, and refused as when the
// queue is full when the budget has no room for it.
void offer(Relay& relay, RequestEvent event, const Emitter& emit, base::BudgetShare held = {},
           const std::shared_ptr<shell::EventBacklog>& backlog = nullptr);

// Opens the gate and delivers what it held, leaving out the requests of ended connections.
// Delivers nothing when the gate was open already.
void mcp_ready(Relay& relay, const Emitter& emit);

// Closes the gate; queued requests stay queued.
void close_gate(Relay& relay);
// Closes the gate of the application's endpoint, when there is one. Main thread.
void page_loading(shell::AppHandle& app);

// Writes one reply line: trailing white space removed, one "\n" appended, in one complete write
// under the write lock. A line that still holds a line feed or carriage return would reach the
// peer as two messages: refused, nothing written. A write that fails or is not taken whole
// within the write limit ends the connection, so that a torn line never stays on an open stream.
// The system's error text on failure.
std::expected<void, std::string> write_line(WriteSide& side, std::string_view line);

// What is left of a reply line begun by begin_line: the part the socket did not take at once,
// under the write lock, or the whole line when another reply held the lock. Dropped unfinished
// after part of the line went out, it ends the connection as a failed write does.
class LineRest {
 public:
  LineRest(std::shared_ptr<WriteSide> side, std::string text, std::size_t sent, bool locked);
  LineRest(LineRest&& other) noexcept;
  LineRest& operator=(LineRest&&) = delete;
  ~LineRest();

  // Writes the rest as write_line does, within what is left of the write limit (waiting for
  // the lock first when the line has not begun), and releases the lock.
  std::expected<void, std::string> finish();

 private:
  // Gives the lock back; a line that failed or was torn ends the connection first.
  void release(bool end_connection);

  std::shared_ptr<WriteSide> m_side;
  std::string m_text;  // the trimmed line and its "\n"
  std::size_t m_sent;
  bool m_locked;
  std::optional<base::Deadline> m_deadline;
  bool m_done = false;
};

// write_line for a thread that must not wait (the main thread): the line goes out at once when
// the lock is free and the socket takes all of it now, and nothing is left. Otherwise the rest
// is left for LineRest::finish on a thread that may wait. Refusals and write errors as write_line.
std::expected<std::optional<LineRest>, std::string> begin_line(const std::shared_ptr<WriteSide>& side,
                                                               std::string_view line);

// The whole life of one connection let in by the endpoint's door: handshake, relaying, end.
void serve(std::shared_ptr<Relay> relay, base::Admitted conn, const std::string& token, const Emitter& emit,
           const ChatLookup& chat_held_by);

struct InitParams {
  // The application data folder, or why it cannot be named.
  std::expected<std::string, std::string> app_data_dir = std::unexpected(std::string("no data folder"));
  // Nothing: connections carry no chat.
  ChatLookup chat_held_by;
  // The endpoint file's name in that folder.
  std::string endpoint_file{kEndpointFileName};
};

// Registers `Relay`, binds the listener, writes the endpoint file and starts accepting. Main
// thread, once, in the setup step. An error stops the start.
std::expected<void, std::string> init(shell::AppHandle& app, InitParams params);

// At the program's normal end: no connection reaches `app` from here on (a request that comes
// later is dropped), and the endpoint file goes while it still holds what this process wrote, so
// that no bridge later hands the token to whoever takes the port. A file that another start has
// written since stays.
void remove_endpoint(shell::AppHandle& app);

} // namespace lunso::mcp
