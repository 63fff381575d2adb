/*
 * Runs a small HTTP server on loopback, with one accept thread and a detached thread for each
 * connection it takes on. The first call for the port binds the listener and tells the navigation
 * guard the number. A connection's head is read within a size and a time limit; a media request is
 * then handed on with its socket, and other heads are parsed and answered with the embed page or a
 * bare status. The parsed request is views into the head text, so that text must outlive it. The
 * accept loop takes a WORKERS slot before a thread starts, and the thread gives it back.
 */
#include "desktop/loopback/embed_relay.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "desktop/loopback/media_relay.h"
#include "desktop/windows/nav_guard.h"
#include "dispatch/dispatcher.h"

namespace lunso::embed_relay {

Port PORT;
std::atomic<unsigned> WORKERS{0};

namespace {

constexpr std::string_view kCrlf = "\r\n";

void accept_loop(base::Fd listener, std::uint16_t port) {
  base::set_thread_name("embed-relay");
  // sendfile(2) has no MSG_NOSIGNAL: with SIGPIPE blocked here and in the connection threads,
  // which inherit the mask, a peer that went away is an EPIPE and never a signal.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  base::Door door(std::move(listener), base::DoorLimits{kMaxWorkers, kHeadTime});
  for (;;) {
    auto conn = door.accept();
    if (!conn) {
      // Out of descriptors and the like: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // fetch_add returns the count before the addition: with kMaxWorkers at 8 the eighth connection
    // sees 7 and goes on, while a ninth sees 8 and has to undo its own addition.
    if (WORKERS.fetch_add(1) >= kMaxWorkers) {
      WORKERS.fetch_sub(1);
      continue;  // closed at once, unanswered
    }
    try {
      // The connection moves into a thread that nobody joins. The slot taken above goes with it:
      // from here on it is for serve to give back.
      std::thread([conn = std::move(*conn), port]() mutable {
        base::set_thread_name("embed-relay-conn");
        serve(std::move(conn), port);
      }).detach();
    } catch (const std::system_error&) {
      // No thread came into being, so serve will not run and the slot has to be returned here.
      WORKERS.fetch_sub(1);
    }
  }
}

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The id is written into the page's HTML unescaped, so this check is what keeps quotes and markup
// out of it.
bool is_video_id(std::string_view v) {
  if (v.size() != 11) return false;
  for (char c : v)
    if (!is_id_char(c)) return false;
  return true;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The cast matters where char is signed: without it bytes from 0x80 up would compare as negative
// and count as control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "method SP target SP HTTP/d.d", each part as the protocol allows it.
bool is_request_line(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  // The version takes all that follows the second space, so a further space spoils it: "GET /a b
  // HTTP/1.1" leaves "b HTTP/1.1", ten characters instead of eight.
  const std::string_view version = line.substr(second + 1);
  // The empty checks are needed beside the algorithms, since all_of is true for an empty method.
  if (method.empty() || !std::ranges::all_of(method, is_token_char)) return false;
  if (target.empty() || std::ranges::any_of(target, is_control)) return false;
  return version.size() == 8 && version.starts_with("HTTP/") && is_digit(version[5]) && version[6] == '.' &&
         is_digit(version[7]);
}

// Six digits at most, so the largest value is 999999 and the sum cannot overflow 32 bits. "90"
// gives 90; "1m30s" gives none.
std::optional<std::uint32_t> start_second(std::string_view v) {
  if (v.empty() || v.size() > 6) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

} // namespace

// The lock is held across start(), so that two first callers cannot bind two listeners: the second
// waits and gets the first one's port. The guard learns the port before any caller does.
std::optional<std::uint16_t> Port::get() {
  std::lock_guard lock(m_mutex);
  if (!m_port) {
    m_port = start();
    if (m_port) nav_guard::set_embed_relay_port(*m_port);
  }
  return m_port;
}

std::optional<std::uint16_t> start() {
  // Port 0 lets the system pick a free port; the number it picked comes back in listener->port.
  auto listener = base::listen_loopback(0);
  if (!listener) {
    base::log::warn("[embed-relay] could not listen: " + base::os_error_text(listener.error()));
    return std::nullopt;
  }
  const std::uint16_t port = listener->port;
  if (port == 0) return std::nullopt;
  try {
    std::thread(accept_loop, std::move(listener->fd), port).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  base::log::info("[embed-relay] listening on 127.0.0.1:" + std::to_string(port));
  return port;
}

// Splits the head without copying: method, target and range values point into `head`. The header
// lines are read up to the empty line or the first one without a colon.
Head read_request(std::string_view head, std::uint16_t port) {
  Head out;
  const auto line_end = head.find(kCrlf);
  const std::string_view line = head.substr(0, line_end);
  // A line the head did not finish (cut at its limit or its time) lacks its end, whatever it holds.
  out.line_good = line_end != std::string_view::npos && is_request_line(line);
  if (auto space = line.find(' '); space != std::string_view::npos) {
    out.method = line.substr(0, space);
    const std::string_view rest = line.substr(space + 1);
    out.target = rest.substr(0, rest.find(' '));
  } else {
    out.method = line;
  }
  // With no complete first line there are no headers to look at; host_good stays false and
  // line_good is false already.
  if (line_end == std::string_view::npos) return out;
  const std::string good_host = "127.0.0.1:" + std::to_string(port);
  std::string_view rest = head.substr(line_end + kCrlf.size());
  int hosts = 0, origins = 0, ranges = 0;
  // A repeated header outranks the fault passed in: two "host" lines followed by a line without a
  // colon are reported as Duplicate, not NoColon.
  const auto faulted = [&out, &hosts, &origins, &ranges](Head::Fault fault) {
    out.fault = hosts > 1 || origins > 1 || ranges > 1 ? Head::Fault::Duplicate : fault;
    return out;
  };
  while (!rest.empty()) {
    const auto end = rest.find(kCrlf);
    const std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + kCrlf.size());
    if (header.empty()) break;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) return faulted(Head::Fault::NoColon);
    const std::string name = base::ascii_lower(base::trim(header.substr(0, colon)));
    const std::string_view value = base::trim(header.substr(colon + 1));
    // The presence of the header is what counts, not its value: a single "origin" line, even an
    // empty one, ends as Fault::Origin.
    if (name == "origin") ++origins;
    if (name == "host") {
      ++hosts;
      out.host_good = value == good_host;
    }
    if (name == "range") {
      ++ranges;
      out.range = value;
    }
    if (name == "if-range") out.if_range = value;
  }
  return faulted(origins > 0 ? Head::Fault::Origin : Head::Fault::None);
}

ReadHead read_head(int fd, base::Deadline deadline) {
  base::BufferedReader reader(fd, kHeadChunk);
  reader.set_deadline(deadline);
  auto head = reader.read_head(kHeadLimit);
  if (!head && head.error().kind == base::ReadErrorKind::TooLong) return ReadHead{{}, true};
  // A read that failed or ran out of time still yields what had arrived; read_request then judges
  // that partial text.
  return ReadHead{base::lossy_utf8(head ? *head : reader.take_buffered())};
}

std::string too_long_answer() {
  return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
}

void serve(base::Admitted admitted, std::uint16_t port) {
  // The door's place is held as long as the WORKERS slot, and given back just after it: the door
  // hands out a connection only when a slot is free, so that one that has spoken is never turned
  // away for want of a thread.
  struct GiveBack {
    base::Admitted& door_place;
    bool held = true;
    // Runs twice for a media request, once by hand and once from the destructor; `held` keeps the
    // second run from lowering WORKERS again.
    void now() {
      if (held) WORKERS.fetch_sub(1);
      held = false;
      door_place.head_read();
    }
    ~GiveBack() { now(); }
  } slot{admitted};
  const ReadHead read = read_head(admitted.get(), admitted.head_deadline());
  // The descriptor leaves `admitted` here, but the door's place does not: `slot` still refers to
  // `admitted` and releases it.
  base::Fd conn = admitted.take();
  if (read.too_long) {
    (void)base::write_all(conn.get(), too_long_answer());
    base::shut_and_drain(conn.get(), kDrainBytes, kDrainTime);
    return;
  }
  const std::string& head = read.text;
  if (media_relay::is_media_request(head)) {
    // Media answers are counted by the media relay instead.
    slot.now();
    media_relay::serve(std::move(conn), head, port);
    return;
  }
  const auto body = answer(head, port);
  // A refusal has no body, so its head alone is the whole answer. The page is sent only after its
  // head went out in full.
  if (base::write_all(conn.get(), response_head(body)) && body) (void)base::write_all(conn.get(), *body);
  base::shut_and_drain(conn.get(), kDrainBytes, kDrainTime);
}

std::expected<std::string, int> answer(std::string_view head, std::uint16_t port) {
  constexpr int kBadRequest = 400;
  constexpr int kNotFound = 404;
  const Head request = read_request(head, port);
  // Malformed heads come first: a POST with two "host" lines gets 400, while a well-formed POST
  // gets 404 below.
  if (!request.line_good || request.fault == Head::Fault::Duplicate) return std::unexpected(kBadRequest);
  if (request.method != "GET") return std::unexpected(kNotFound);
  if (request.fault != Head::Fault::None || !request.host_good) return std::unexpected(kNotFound);
  const auto question = request.target.find('?');
  const std::string_view path = request.target.substr(0, question);
  if (path != "/youtube") return std::unexpected(kNotFound);
  std::string_view query = question == std::string_view::npos ? std::string_view() : request.target.substr(question + 1);
  std::optional<std::string_view> id;
  std::uint32_t start = 0;
  // Takes the query apart at each "&": "id=abcdefghijk&start=90" sets the id, then 90. Values are
  // not percent-decoded. A value that fails its check is skipped and leaves an earlier one
  // standing; of several good ones the last wins. An empty query passes through once and finds no
  // "=".
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value = piece.substr(eq + 1);
      if (key == "id" && is_video_id(value)) id = value;
      if (key == "start") {
        if (auto s = start_second(value)) start = *s;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!id) return std::unexpected(kNotFound);
  return page(*id, start);
}

// Inserts `video_id` as it stands, so callers must pass one that is_video_id accepted.
std::string page(std::string_view video_id, std::uint32_t start) {
  std::string src = std::string(nav_guard::kEmbedPrefix) + std::string(video_id);
  if (start != 0) src += "?start=" + std::to_string(start);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>YouTube</title><style>"
         "html,body{margin:0;height:100%;overflow:hidden;background:#000}"
         "iframe{display:block;border:0;width:100%;height:100%}</style></head><body><iframe src=\"" +
         src +
         "\" title=\"YouTube\" referrerpolicy=\"strict-origin-when-cross-origin\" allow=\"accelerometer; autoplay; "
         "clipboard-write; encrypted-media; gyroscope; picture-in-picture; web-share; fullscreen\" "
         "allowfullscreen></iframe></body></html>";
}

// Error values other than 400 are reported as 404, so a new refusal status needs its own status
// line here.
std::string response_head(const std::expected<std::string, int>& page) {
  std::string head = page                   ? "HTTP/1.1 200 OK\r\n"
                     : page.error() == 400 ? "HTTP/1.1 400 Bad Request\r\n"
                                           : "HTTP/1.1 404 Not Found\r\n";
  head += "Content-Type: text/html; charset=utf-8\r\n";
  head += "Content-Length: " + std::to_string(page ? page->size() : 0) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "Referrer-Policy: strict-origin-when-cross-origin\r\n";
  // Everything but inline styles and frames under kEmbedPrefix is shut off. A page that gains a
  // script or an image needs a matching change here.
  head += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; frame-src ";
  head += nav_guard::kEmbedPrefix;
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

std::optional<std::string> youtube_relay() {
  // Asking for the address is what starts the server, if it is not running yet.
  auto port = PORT.get();
  if (!port) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(*port) + "/youtube";
}

void register_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.register_handler("youtube_relay", [](dispatch::Args&) -> shell::Reply {
    auto address = youtube_relay();
    if (!address) return dispatch::null_reply();
    return shell::Reply(shell::Json(*address));
  });
}

} // namespace lunso::embed_relay
