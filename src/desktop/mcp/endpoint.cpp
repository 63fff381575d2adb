/*
 * Publishes a loopback port and token in a file, then carries request lines from local connections
 * to the pages and reply lines back. init starts the accept thread, which runs serve on a thread
 * for each admitted connection; serve checks the handshake, enters the socket in the connection
 * table and passes its lines to offer, which emits, queues or refuses them. mcp_ready delivers the
 * queue. Replies go out under the connection's write lock, through write_line or through
 * begin_line and LineRest. These threads share one Relay, whose mutexes separately guard the gate,
 * the table, the endpoint file and the use of the application handle.
 */
#include "desktop/mcp/endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/json_cursor.h"
#include "base/log.h"
#include "base/net.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"
#include "desktop/storage/atomic.h"
#include "shell/app_handle.h"

namespace lunso::mcp {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReaderBuffer = 8192;
constexpr auto kHandshakeTime = 5s;
// Counted from the moment a writer holds the write lock, so time spent waiting for another reply
// does not use it up.
constexpr auto kWriteLimit = 10s;

// Accepts "main" and "win-" followed by at least one ASCII digit: "win-7" passes, while "win-"
// (size 4) and "win-7a" do not.
bool is_window_label(std::string_view label) {
  if (label == "main") return true;
  if (!label.starts_with("win-") || label.size() == 4) return false;
  for (char c : label.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::expected<void, std::string> make_private_folder(const std::string& dir) {
  struct stat st {};
  // A folder that exists already is accepted with its permissions unchanged; the chmod below is
  // reached only when this first look found none.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (auto parent = base::parent_path(dir)) base::create_folders(*parent, 0777);
  // EEXIST is no failure yet: another process may have made the folder since the first stat. The
  // second stat tells a folder from some other kind of file at that path.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(base::last_os_error_text());
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(base::last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::os_error_text(ENOTDIR));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(base::last_os_error_text());
  return {};
}

void accept_loop(const std::shared_ptr<Relay>& relay, base::Fd listener, const std::string& token,
                 const Emitter& emit, const ChatLookup& chat_held_by) {
  base::Door door(std::move(listener), base::DoorLimits{kWaitingMax, kHandshakeTime});
  for (;;) {
    auto conn = door.accept();
    if (!conn) {
      // Skipped; the pause keeps a lasting failure (no descriptors left) from spinning.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    try {
      // The thread is detached, so it owns the connection and its own copies of the token and the
      // callbacks.
      std::thread([relay, conn = std::move(*conn), token, emit, chat_held_by]() mutable {
        serve(relay, std::move(conn), token, emit, chat_held_by);
      }).detach();
    } catch (const std::system_error&) {
      // A connection without a thread is never served: it closes here.
    }
  }
}

// One whole line under the write lock, or the end of the connection: a torn line never stays on
// an open stream. Shutting the socket down ends the connection's reading as well.
std::expected<void, int> send_whole(WriteSide& side, std::span<const std::string_view> parts) {
  side.lock.acquire();
  auto written = base::write_all_within(side.socket.get(), parts, kWriteLimit);
  // The shutdown comes before the release: a writer waiting for the lock then finds the socket
  // closed for sending and cannot append its line to a torn one.
  if (!written) ::shutdown(side.socket.get(), SHUT_RDWR);
  side.lock.release();
  return written;
}

// The reply line as it goes out: without its trailing white space. A line break left inside
// would reach the peer as two messages.
std::expected<std::string_view, std::string> reply_text(std::string_view line) {
  // Trimming comes first, so a line end at the very end is harmless: "{}\r\n" becomes "{}", while
  // "{}\n{}" is refused.
  line = base::trim_end(line);
  if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
    return std::unexpected(std::string("the reply line holds a line break"));
  }
  return line;
}

// The top-level "id" of a request, as written (a view of it in the text), and whether the text
// was one JSON object. The text is walked without being built: a long line would take many times
// its size in memory, and so would a copy of a long id.
struct IdScan {
  std::optional<std::string_view> id;
  bool whole = false;
};

IdScan scan_id(std::string_view text) {
  IdScan out;
  base::JsonCursor cursor(text);
  if (cursor.peek() != base::JsonCursor::Kind::Object || !cursor.enter_object()) return out;
  // The last "id" counts, as a JSON reader keeps it. A number that runs to the end of a cut text
  // may go on beyond the cut: it counts only when something follows it.
  std::optional<std::string_view> last;
  std::string key;
  while (cursor.next_member(key)) {
    // Reaching another member proves that the previous "id" value was complete, so it moves from
    // `last` to the result. The exchange also empties `last`, ready for a later "id" to replace
    // it.
    if (last) out.id = std::exchange(last, std::nullopt);
    if (key != "id") {
      cursor.skip();
      continue;
    }
    if (cursor.skip()) {
      last = text.substr(cursor.skipped_begin(), cursor.skipped_end() - cursor.skipped_begin());
    } else {
      out.id.reset();  // a later "id" that cannot be read is the one that would count
    }
  }
  // Taken before finish(), so that it tells only whether the walk over the members broke off; text
  // after a complete object shows in `whole` instead.
  const bool broke_off = cursor.failed();
  out.whole = cursor.finish();
  // With the cut text {"id":12 the number ends where the text ends and might have been 123, so no
  // id is given. With {"id":12, the comma follows it and 12 counts. A string such as "a" is closed
  // by its own quote and counts even at the end.
  if (last && broke_off && last->find_first_of("-0123456789") == 0 && last->data() + last->size() == text.data() + text.size()) {
    out.id.reset();
  } else if (last) {
    out.id = last;
  }
  return out;
}

// error_answer ends with exactly this text and error_answer_id finds the end of the id by it, so
// both must keep using the same constant.
constexpr std::string_view kAnswerTail = R"(,"jsonrpc":"2.0"})";

} // namespace

std::string compact_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  append_compact_json(out, json);
  return out;
}

// Expects valid JSON, as nothing is checked here. Bytes inside strings are copied unchanged and
// white space outside them is left out: {"a b" : [1, 2]} becomes {"a b":[1,2]}.
void append_compact_json(std::string& out, std::string_view json) {
  // Only an object or an array holds white space between its tokens.
  if (!json.starts_with('{') && !json.starts_with('[')) {
    out.append(json);
    return;
  }
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string and the second half of an escaped backslash does not escape what follows.
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
}

// The message is escaped by the JSON writer, but the id is inserted as JSON text, so the caller
// must pass a valid value: a string id comes with its quotes.
std::string error_answer(std::string_view id, std::string_view message) {
  const std::string head = R"({"error":{"code":-32000,"message":)" + base::dump_json(base::Json(std::string(message))) +
                           R"(},"id":)";
  std::string out;
  // Room for the line end too, which most callers add: a long id is not copied again for it.
  out.reserve(head.size() + id.size() + kAnswerTail.size() + 1);
  out += head;
  append_compact_json(out, id);
  out += kAnswerTail;
  return out;
}

std::string_view error_answer_id(std::string_view answer, std::string_view message) {
  // The part before the id depends on the message alone, so an answer built with an empty id, less
  // the tail, gives its length. The result is a view into `answer` and lives no longer than that
  // text.
  const std::size_t head = error_answer("", message).size() - kAnswerTail.size();
  if (answer.size() < head + kAnswerTail.size() || !answer.ends_with(kAnswerTail)) return {};
  return answer.substr(head, answer.size() - head - kAnswerTail.size());
}

std::optional<std::string_view> request_id(std::string_view line) {
  IdScan scan = scan_id(line);
  // An id alone is not enough: {"id":1} x has one, but the text after the object makes the line no
  // request. error_reply_to_part does without this check because a cut line is never whole.
  if (!scan.whole) return std::nullopt;
  return scan.id;
}

base::Json to_json(RequestEvent event) {
  base::Json out = base::Json::object();
  out["conn"] = event.conn;
  out["line"] = std::move(event.line);
  out["panel"] = event.panel;
  // "window" and "chat" are left out of the payload when they are unset, rather than sent as null.
  if (event.window) out["window"] = std::move(*event.window);
  if (event.chat) out["chat"] = std::move(*event.chat);
  return out;
}

Emitter app_emitter(shell::AppHandle& app) {
  // The relay is looked up once, when the emitter is made, so it must be registered with the
  // application before that; without one, events go out with no check of `app_ended`.
  return [&app, relay = app.state().get<Relay>()](RequestEvent&& event, base::BudgetShare&& held,
                                                  const std::shared_ptr<shell::EventBacklog>& backlog) {
    std::shared_lock<std::shared_mutex> reach;
    if (relay) {
      // Held shared until the emit call returns. Connections can emit side by side, while
      // remove_endpoint, which takes the lock exclusively, waits for the calls under way before it
      // sets the flag.
      reach = std::shared_lock(relay->app_mutex);
      if (relay->app_ended) return;
    }
    // Events wait for the main thread: the line counts until its event has gone out, so that
    // events piling up there stay within the budget too.
    std::shared_ptr<const void> kept;
    if (held.size() > 0) kept = std::make_shared<base::BudgetShare>(std::move(held));
    if (!backlog) return app.emit_holding(kRequestEvent, to_json(std::move(event)), std::move(kept));
    shell::EmitOptions options;
    options.held = std::move(kept);
    options.backlog = backlog;
    app.emit_with(kRequestEvent, to_json(std::move(event)), std::move(options));
  };
}

void Gate::drop_conn(std::uint64_t conn) {
  // The predicate also gives back the bytes of each line it removes, so `held` stays equal to the
  // total size of the lines in `pending`. The caller holds the gate's mutex.
  std::erase_if(pending, [this, conn](const RequestEvent& e) {
    if (e.conn != conn) return false;
    held.shrink(e.line.size());
    return true;
  });
}

std::optional<std::string> Relay::endpoint_path() {
  std::lock_guard lock(endpoint_mutex);
  return endpoint;
}

std::shared_ptr<WriteSide> Relay::find_conn(std::uint64_t conn) {
  std::lock_guard lock(conns_mutex);
  auto it = conns.find(conn);
  if (it == conns.end()) return nullptr;
  // The caller gets its own share of the write side, so the socket outlives the connection's
  // removal from the table until that share is dropped.
  return it->second;
}

std::string endpoint_text(const Endpoint& endpoint) {
  base::Json out = base::Json::object();
  out["port"] = endpoint.port;
  out["token"] = endpoint.token;
  return base::dump_json(out);
}

std::optional<Endpoint> read_endpoint(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto value = base::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto port = base::get_uint(*value, "port");
  auto token = base::get_string(*value, "token");
  // The range is checked before the cast to 16 bits, where 65536 would otherwise turn into port 0.
  if (!port || *port > std::numeric_limits<std::uint16_t>::max() || !token) return std::nullopt;
  return Endpoint{static_cast<std::uint16_t>(*port), std::move(*token)};
}

std::optional<std::string> read_handshake(base::BufferedReader& reader) {
  auto line = reader.read_line(kHandshakeMax);
  if (line) return std::move(*line);
  switch (line.error().kind) {
    case base::ReadErrorKind::TooLong: {
      // The first 256 bytes become the line and whatever follows stays in the reader.
      auto exact = reader.read_exact(kHandshakeMax);
      if (!exact) return std::nullopt;
      return std::move(*exact);
    }
    case base::ReadErrorKind::Eof:
      // The end of the stream counts as an empty line, not as a read failure; serve still parses
      // it and compares its token.
      return std::string();
    default:
      return std::nullopt;
  }
}

// For "T panel win-3" the first space ends the token, the next ends "panel", and all the rest is
// the label. So "T panel main x" fails on the label "main x", and two spaces after the token fail
// because the word between them is empty.
std::optional<Handshake> parse_handshake(std::string_view line) {
  line = base::trim_end(line);
  Handshake out;
  const std::size_t space = line.find(' ');
  out.token = std::string(line.substr(0, space));
  if (space == std::string_view::npos) return out;
  const std::string_view rest = line.substr(space + 1);
  const std::size_t next = rest.find(' ');
  if (rest.substr(0, next) != "panel") return std::nullopt;
  out.panel = true;
  if (next == std::string_view::npos) return out;
  const std::string_view label = rest.substr(next + 1);
  if (!is_window_label(label)) return std::nullopt;
  out.window = std::string(label);
  return out;
}

std::optional<std::string> error_reply(std::string_view line, std::string_view message) {
  const auto id = request_id(line);
  if (!id) return std::nullopt;
  return error_answer(*id, message);
}

std::string error_reply_to_part(std::string_view part, std::string_view message) {
  // Uses the scan directly, since the cut part of a line is not a whole object; an id that was not
  // found, or may itself be cut, becomes null.
  return error_answer(scan_id(part).id.value_or("null"), message);
}

void offer(Relay& relay, RequestEvent event, const Emitter& emit, base::BudgetShare held,
           const std::shared_ptr<shell::EventBacklog>& backlog) {
  const std::size_t size = event.line.size();
  // A share of another budget, or the empty default, is replaced by a fresh one: the gate's share
  // can take in only bytes of the relay's own budget.
  if (held.budget() != &relay.request_bytes) held = base::BudgetShare(relay.request_bytes);
  const bool counted = held.size() >= size || held.grow(size - held.size());
  // The share may cover more than the line, such as a line end already removed: 102 bytes held for
  // a line of 100 give 2 back. The gate's total then matches its lines exactly.
  if (counted) held.shrink(held.size() - size);
  std::unique_lock gate(relay.gate_mutex);
  if (relay.gate.ready) {
    // The gate's mutex is released before emitting, so that a slow emit does not hold up other
    // connections or mcp_ready.
    gate.unlock();
    emit(std::move(event), std::move(held), backlog);
    return;
  }
  // Both limits apply, and a line that fills the byte limit exactly still fits. The backlog is not
  // queued with the event, so mcp_ready later emits it without one.
  if (counted && relay.gate.pending.size() < kGateCapacity && relay.gate.held.size() + size <= kGateBytes) {
    relay.gate.held.absorb(std::move(held));
    relay.gate.pending.push_back(std::move(event));
    return;
  }
  // The refusal may wait on a peer that does not read, for up to the write limit, so the gate must
  // be free by then. A line without an id gets no answer and is dropped.
  gate.unlock();
  auto answer = error_reply(event.line, kStillStarting);
  if (!answer) return;
  auto side = relay.find_conn(event.conn);
  if (!side) return;
  const std::string_view parts[] = {*answer, "\n"};
  (void)send_whole(*side, parts);
}

void mcp_ready(Relay& relay, const Emitter& emit) {
  std::deque<RequestEvent> taken;
  base::BudgetShare held;
  {
    std::lock_guard gate(relay.gate_mutex);
    // Opening the gate and taking the queue happen under one lock; otherwise a request could be
    // queued between the two steps and stay there undelivered.
    relay.gate.ready = true;
    taken.swap(relay.gate.pending);
    held = relay.gate.held.split(relay.gate.held.size());
  }
  if (taken.empty()) return;
  {
    // The gate's mutex is free again by now. Neither this function nor serve holds the gate and
    // table locks together, so they cannot block each other by taking them in opposite order.
    std::lock_guard conns(relay.conns_mutex);
    std::erase_if(taken, [&](const RequestEvent& e) {
      // serve removes its connection from the table before it clears the gate, so a request taken
      // from the queue between those two steps is still recognized here as belonging to an ended
      // connection.
      if (relay.conns.contains(e.conn)) return false;
      held.shrink(e.line.size());
      return true;
    });
  }
  for (RequestEvent& event : taken) {
    // The size is read while the event still owns its line. Each event takes just its own bytes
    // out of the common share, so they are given back event by event.
    const std::size_t size = event.line.size();
    emit(std::move(event), held.split(size), nullptr);
  }
}

void close_gate(Relay& relay) {
  std::lock_guard gate(relay.gate_mutex);
  // From here on offer queues requests again, until the next mcp_ready.
  relay.gate.ready = false;
}

void page_loading(shell::AppHandle& app) {
  if (auto relay = app.state().get<Relay>()) close_gate(*relay);
}

std::expected<void, std::string> write_line(WriteSide& side, std::string_view line) {
  auto text = reply_text(line);
  if (!text) return std::unexpected(std::move(text.error()));
  // The line end goes as a second part, which spares copying a long line just to append one byte.
  // A refused line leaves the connection open, whereas a failed write shuts it down.
  const std::string_view parts[] = {*text, "\n"};
  if (auto written = send_whole(side, parts); !written) return std::unexpected(base::os_error_text(written.error()));
  return {};
}

// With `locked` set, the caller already holds the side's write lock and hands it over to this
// object, which must release it. The time limit starts at once in that case, else when finish gets
// the lock.
LineRest::LineRest(std::shared_ptr<WriteSide> side, std::string text, std::size_t sent, bool locked)
    : m_side(std::move(side)), m_text(std::move(text)), m_sent(sent), m_locked(locked) {
  if (m_locked) m_deadline = std::chrono::steady_clock::now() + kWriteLimit;
}

LineRest::LineRest(LineRest&& other) noexcept
    : m_side(std::move(other.m_side)),
      m_text(std::move(other.m_text)),
      m_sent(other.m_sent),
      m_locked(other.m_locked),
      m_deadline(other.m_deadline),
      m_done(other.m_done) {
  // The moved-from object is marked done so that its destructor does not release the lock a second
  // time.
  other.m_done = true;
}

LineRest::~LineRest() {
  // An object that never got the lock has nothing to release. One that holds it with nothing sent
  // only releases it, as the stream is still intact; after a partial send the connection ends too.
  if (!m_done && m_locked) release(m_sent > 0);
}

void LineRest::release(bool end_connection) {
  if (end_connection) ::shutdown(m_side->socket.get(), SHUT_RDWR);
  m_side->lock.release();
  m_done = true;
}

std::expected<void, std::string> LineRest::finish() {
  if (!m_locked) {
    m_side->lock.acquire();
    m_locked = true;
    m_deadline = std::chrono::steady_clock::now() + kWriteLimit;
  }
  // The time since begin_line counts: if finish runs 12 s after a line was begun, -2 s is left and
  // the write gets only 1 ms. Rounding up keeps a fraction of a millisecond from becoming zero.
  const auto left = std::chrono::ceil<base::Millis>(*m_deadline - std::chrono::steady_clock::now());
  const std::string_view rest = std::string_view(m_text).substr(m_sent);
  // At least a moment: no limit at all would mean waiting without one.
  auto written = base::write_all_within(m_side->socket.get(), rest, std::max(left, base::Millis(1)));
  release(!written);
  if (!written) return std::unexpected(base::os_error_text(written.error()));
  return {};
}

std::expected<std::optional<LineRest>, std::string> begin_line(const std::shared_ptr<WriteSide>& side,
                                                               std::string_view line) {
  auto text = reply_text(line);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::size_t size = text->size();
  // Only a line that has to wait is copied.
  const auto rest = [&](std::size_t sent, bool locked) {
    // Both the line and its "\n" are kept, so `sent` can serve as an offset into the copy even
    // when only the "\n" is still to go.
    std::string kept(*text);
    kept.push_back('\n');
    return std::optional<LineRest>(LineRest(side, std::move(kept), sent, locked));
  };
  // Another reply holds the lock: nothing is sent, and finish will wait for its turn.
  if (!side->lock.try_acquire()) return rest(0, false);
  const std::string_view parts[] = {*text, "\n"};
  auto sent = base::send_available(side->socket.get(), parts);
  if (!sent) {
    ::shutdown(side->socket.get(), SHUT_RDWR);
    side->lock.release();
    return std::unexpected(base::os_error_text(sent.error()));
  }
  // The count includes the "\n": for a line of 100 bytes, 101 means done, and 100 leaves the line
  // end for finish.
  if (*sent == size + 1) {
    side->lock.release();
    return std::optional<LineRest>();
  }
  // The lock stays held and passes to the LineRest, even when the socket took nothing, so no other
  // reply can get in between.
  return rest(*sent, true);
}

void serve(std::shared_ptr<Relay> relay, base::Admitted admitted, const std::string& token, const Emitter& emit,
           const ChatLookup& chat_held_by) {
  // The duplicate is read; the accepted handle becomes the write side.
  base::Fd reading(::fcntl(admitted.get(), F_DUPFD_CLOEXEC, 0));
  if (!reading) return;
  base::BufferedReader reader(reading.get(), kReaderBuffer);
  reader.set_deadline(admitted.head_deadline());

  auto first = read_handshake(reader);
  if (!first || !base::is_valid_utf8(*first)) return;
  auto hello = parse_handshake(*first);
  // Refused: closed at once, without an answer and without using a number.
  if (!hello || !base::constant_time_equal(hello->token, token)) return;

  admitted.head_read();
  // The time limit covered only the handshake; from here on the connection may idle between
  // requests.
  reader.set_deadline(std::nullopt);
  std::optional<std::string> chat;
  // Looked up once, so every request of this connection carries the chat found at its start.
  if (hello->window && chat_held_by) chat = chat_held_by(*hello->window);
  const std::uint64_t conn = relay->next.fetch_add(1);
  {
    std::lock_guard lock(relay->conns_mutex);
    // Entered before the first request is read, so a reply can find the connection however soon it
    // comes.
    relay->conns.emplace(conn, std::make_shared<WriteSide>(admitted.take()));
  }

  // Each line is gone before the next is waited for: a long one must not stay while the
  // connection idles. While the pages have not run enough of this connection's requests, the
  // next ones wait in the socket, and the peer behind it.
  const auto backlog = std::make_shared<shell::EventBacklog>();
  const auto relay_lines = [&]() -> base::ReadErrorKind {
    for (;;) {
      backlog->wait_for_room();
      auto line = reader.read_line(kLineMax);
      if (!line) return line.error().kind;
      std::string& text = *line;
      if (text.ends_with('\r')) text.pop_back();
      // Ends the connection without an answer or a log entry; only the two limits below are
      // logged.
      if (!base::is_valid_utf8(text)) return base::ReadErrorKind::Failed;
      if (base::trim(text).empty()) continue;
      // The reader's share for this line goes along with it, so the bytes stay counted in the
      // budget while the line is handed on or queued.
      offer(*relay, RequestEvent{conn, std::move(text), hello->panel, hello->window, chat}, emit, reader.take_share(),
            backlog);
    }
  };
  // From here on the connection's bytes count in the endpoint's one budget.
  const base::ReadErrorKind ended_by =
      reader.count_in(relay->request_bytes) ? relay_lines() : base::ReadErrorKind::OverBudget;
  if (ended_by == base::ReadErrorKind::TooLong) {
    base::log::error("[mcp] connection " + std::to_string(conn) + " closed: a line longer than " +
                     std::to_string(kLineMax >> 20) + " MiB");
  } else if (ended_by == base::ReadErrorKind::OverBudget) {
    base::log::error("[mcp] connection " + std::to_string(conn) + " closed: the requests held across all connections " +
                     "would pass " + std::to_string(kRequestBytesMax >> 20) + " MiB");
  }

  {
    std::lock_guard lock(relay->conns_mutex);
    // Only the table's share goes: a reply being written keeps the socket until it is done, while
    // later replies no longer find the number.
    relay->conns.erase(conn);
  }
  std::lock_guard gate(relay->gate_mutex);
  relay->gate.drop_conn(conn);
}

std::expected<void, std::string> init(shell::AppHandle& app, InitParams params) {
  auto relay = std::make_shared<Relay>();
  // Registered before anything can fail and before app_emitter looks it up for the accept thread.
  app.state().manage(relay);

  // The port is bound before the file names it, so a bridge that reads the file finds a listener
  // there even if the accept thread has not started.
  auto listener = base::listen_loopback(0);
  if (!listener) return std::unexpected(base::os_error_text(listener.error()));
  Endpoint endpoint{listener->port, base::random_token()};
  if (!params.app_data_dir) return std::unexpected(params.app_data_dir.error());
  const std::string& dir = *params.app_data_dir;
  // The path is later passed to system calls as a C string, which would end at the NUL and name a
  // different folder.
  if (base::has_nul(dir)) return std::unexpected(base::os_error_text(EINVAL));
  const std::string path = base::join_path(dir, params.endpoint_file);
  if (auto made = make_private_folder(dir); !made) {
    return std::unexpected("cannot make the data folder \"" + base::lossy_utf8(dir) + "\": " + made.error());
  }
  std::string text = endpoint_text(endpoint);
  if (auto written = atomic::write_with(path, text, atomic::Access::Private); !written) {
    return std::unexpected("cannot write \"" + base::lossy_utf8(path) + "\": " + written.error().message);
  }
  {
    std::lock_guard lock(relay->endpoint_mutex);
    relay->endpoint = path;
    // Kept for remove_endpoint, which deletes the file only while its content is still this text.
    relay->written = std::move(text);
  }

  try {
    std::thread([relay, listener = std::move(listener->fd), token = std::move(endpoint.token), emit = app_emitter(app),
                 chat = std::move(params.chat_held_by)]() mutable {
      accept_loop(relay, std::move(listener), token, emit, chat);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
    // flushed first.
    std::fflush(stderr);
    std::_Exit(101);
  }
  return {};
}

void remove_endpoint(shell::AppHandle& app) {
  auto relay = app.state().get<Relay>();
  if (!relay) return;
  {
    std::unique_lock reach(relay->app_mutex);
    // Set under the exclusive lock, so once this block ends no emitter is using the application
    // handle and later ones return before touching it.
    relay->app_ended = true;
  }
  std::lock_guard lock(relay->endpoint_mutex);
  if (!relay->endpoint) return;
  // The token makes the text this process's own; another start wrote a different one.
  auto text = base::read_file(*relay->endpoint, kEndpointFileMax);
  if (text && *text == relay->written) ::unlink(relay->endpoint->c_str());
}

} // namespace lunso::mcp
