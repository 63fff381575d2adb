/*
 * Speaks HTTP/1.1 to opencode servers on the loopback address and starts extra servers for single
 * operations. A request connects, checks who owns the other end, writes, then reads until a
 * ReplyEnd finds where the reply ends; read_reply then splits the bytes into status, JSON flag and
 * body. Starting a server means picking a port, spawning the child, and probing it with those same
 * requests until api_from recognises its interface. One deadline runs through all steps of a
 * request, and the handle of a started server kills and reaps its child when dropped.
 */
#include "desktop/agent/opencode.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <thread>

#include "base/child_process.h"
#include "base/json.h"
#include "base/net.h"
#include "base/os_error.h"
#include "base/text.h"
#include "desktop/agent/launch.h"
#include "desktop/agent/password.h"

extern char** environ;

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What is left until `deadline`, at least a millisecond: a zero limit would mean no limit.
std::chrono::milliseconds left_until(base::Deadline deadline) {
  // Rounds up, so 0.2 ms left gives 1 ms, and a deadline already past also gives 1 ms: the next
  // call then times out by itself and callers need no check of their own.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
}

// Only a timed-out connect gets wording of its own; the same error from a later write or read
// keeps the system's text.
std::string connect_error(int err) {
  if (err == ETIMEDOUT) return "connection timed out";
  return base::os_error_text(err);
}

// The user name is fixed and only the password varies: "a" makes "opencode:a", encoded as
// "b3BlbmNvZGU6YQ==". GLib allocates the encoded text, so it is copied before g_free.
std::string basic_credentials(std::string_view password) {
  std::string plain = "opencode:" + std::string(password);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// The whole lower-cased first line of `head` that begins with `name`; empty when none does.
std::string header_line(std::string_view head, std::string_view name) {
  // `name` must be given in lower case with its colon, as it is compared with the lowered line.
  // The status line is scanned like any other, and the last line may lack its line feed because
  // callers cut the head before the blank line.
  while (!head.empty()) {
    std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string lower = base::ascii_lower(line);
    if (lower.starts_with(name)) return lower;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return {};
}

// An optional '+' and then at least one hex digit, in either case: "1a" gives 26. Empty text, a
// lone '+' or any other character gives nothing.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // Checked before the shift, which would push the top four bits out: sixteen 'f' digits still
    // fit, a seventeenth digit after them is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool is_json_ok(const std::expected<OpenCodeReply, std::string>& reply) {
  return reply && reply->status == 200 && reply->json;
}

} // namespace

// The head is framed once, on the first call that holds its blank line; later calls go straight to
// the body. `read` must hold everything from the start of the reply each time, since the stored
// positions are offsets into it.
std::optional<std::size_t> ReplyEnd::operator()(std::string_view read) {
  if (!m_body) {
    auto head_end = find(read, "\r\n\r\n", 0);
    if (!head_end) return std::nullopt;
    m_body = *head_end + 4;
    frame(read.substr(0, *head_end));
    m_chunk = *m_body;
  }
  switch (m_framing) {
    case Framing::Close: return std::nullopt;
    case Framing::Length:
      // The end may lie beyond what has been read: with the body at 44 and a length of 10 it is
      // 54, even if only 50 bytes are there. A sum that would wrap counts as an unknown end.
      if (m_length > std::numeric_limits<std::size_t>::max() - *m_body) return std::nullopt;
      return *m_body + static_cast<std::size_t>(m_length);
    case Framing::Chunked: return chunked_end(read);
  }
  return std::nullopt;
}

// The order of the cases matters: a 204 or 304 has no body whatever its headers say, and chunked
// coding outranks a Content-Length. A length that does not parse leaves Framing::Close, so the
// reply runs until the connection closes.
void ReplyEnd::frame(std::string_view head) {
  auto words = base::split_white_space(head);
  auto status = words.size() >= 2 ? base::parse_decimal_u64(words[1]) : std::nullopt;
  if (status == 204u || status == 304u) {
    m_framing = Framing::Length;
    m_length = 0;
  } else if (header_line(head, "transfer-encoding:").find("chunked") != std::string::npos) {
    m_framing = Framing::Chunked;
  } else if (std::string line = header_line(head, "content-length:"); !line.empty()) {
    // 15 is the length of "content-length:", which header_line leaves at the front of the line.
    if (auto length = base::parse_decimal_u64(base::trim(std::string_view(line).substr(15)))) {
      m_framing = Framing::Length;
      m_length = *length;
    }
  }
}

// A chunk that is not well formed ends the reply where it stands: reading the reply then says
// what is wrong.
std::optional<std::size_t> ReplyEnd::chunked_end(std::string_view read) {
  // Once the zero chunk has been seen, later calls must not look for size lines again, as the
  // trailer holds header lines.
  if (m_trailer) return trailer_end(read);
  for (;;) {
    // m_chunk moves on only past a whole chunk, so a call that runs out of bytes resumes at the
    // size line of the unfinished one.
    auto line_end = find(read, "\r\n", m_chunk);
    if (!line_end) return std::nullopt;
    std::string_view size_text = read.substr(m_chunk, *line_end - m_chunk);
    auto size = parse_hex(base::trim(size_text.substr(0, size_text.find(';'))));
    if (!size) return read.size();
    const std::size_t data = *line_end + 2;
    if (*size == 0) {
      m_trailer = data;
      return trailer_end(read);
    }
    // Compared by subtraction, because adding a huge size to `data` could wrap. The two extra
    // bytes are the line break that closes the chunk.
    if (*size > read.size() - data || read.size() - data - *size < 2) return std::nullopt;
    const std::size_t data_end = data + static_cast<std::size_t>(*size);
    if (read.substr(data_end, 2) != "\r\n") return read.size();
    // For "5", a line break, "hello" and a line break starting at 100, data is 103, data_end is
    // 108 and the next size line begins at 110.
    m_chunk = data_end + 2;
  }
}

// After the trailer: an empty line, or header lines and then an empty one.
std::optional<std::size_t> ReplyEnd::trailer_end(std::string_view read) {
  // Two bytes are needed to tell the empty line from the start of a header line.
  if (read.size() - *m_trailer < 2) return std::nullopt;
  if (read.substr(*m_trailer).starts_with("\r\n")) return *m_trailer + 2;
  auto end = find(read, "\r\n\r\n", *m_trailer);
  if (!end) return std::nullopt;
  return *end + 4;
}

// A search that failed goes on where it stopped: the next call asks the same search of more bytes.
std::optional<std::size_t> ReplyEnd::find(std::string_view read, std::string_view pattern, std::size_t from) {
  // Steps back by the pattern's length, so a pattern split between two reads is still found: with
  // 100 bytes searched for a four-byte pattern the search restarts at 96, never before `from`.
  const std::size_t start = std::max(from, m_searched > pattern.size() ? m_searched - pattern.size() : 0);
  const std::size_t at = read.find(pattern, start);
  if (at == std::string_view::npos) {
    m_searched = read.size();
    return std::nullopt;
  }
  // m_searched serves one search at a time; without this reset the next search, for another
  // pattern or place, could skip bytes it has not looked at.
  m_searched = 0;
  return at;
}

// Lets opencode_serve record the interface after construction: the handle has to exist before the
// first probe, so that a failed start still ends the child, but the interface is known only after
// one.
struct ServeAccess {
  static void set_api(OpenCodeServer& server, OpenCodeApi api) { server.m_api = api; }
};

// Each round takes a size line, that many bytes and a closing line break off the front of `text`.
// Sizes are hexadecimal and anything after ';' is dropped, so "a;x" announces 10 bytes.
std::expected<std::string, std::string> dechunk(std::string_view text) {
  std::string out;
  for (;;) {
    std::size_t line_end = text.find("\r\n");
    if (line_end == std::string_view::npos) return std::unexpected(std::string("bad chunk"));
    std::string_view size_text = text.substr(0, line_end);
    size_text = base::trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_hex(size_text);
    if (!size) return std::unexpected(std::string("bad chunk size"));
    // The zero chunk ends the body; a trailer after it is not looked at.
    if (*size == 0) return out;
    text.remove_prefix(line_end + 2);
    // Must come before the size is narrowed and used: from here on it is known to fit in what is
    // left.
    if (*size > text.size()) return std::unexpected(std::string("short chunk"));
    // Chunks are bytes: a character may run on into the next chunk.
    const std::size_t n = static_cast<std::size_t>(*size);
    out.append(text.substr(0, n));
    text.remove_prefix(n);
    if (!text.starts_with("\r\n")) return std::unexpected(std::string("bad chunk end"));
    text.remove_prefix(2);
  }
}

std::expected<OpenCodeReply, std::string> opencode_request(std::uint16_t port, std::string_view password,
                                                           std::string_view method, std::string_view path,
                                                           std::string_view body, const OpenCodeLimits& limits,
                                                           std::optional<base::Deadline> by) {
  // The nearer of the two deadlines holds for the whole request. Each step below gets only what
  // the earlier ones left, and connecting takes at most two seconds of it.
  const base::Deadline deadline = std::min(Clock::now() + limits.request, by.value_or(base::Deadline::max()));
  auto fd = base::connect_loopback(port, std::min<std::chrono::milliseconds>(2000ms, left_until(deadline)));
  if (!fd) return std::unexpected(connect_error(fd.error()));
  // The port was free when it was chosen; anyone may have taken it since. The password and
  // any key go only to a server of this user.
  if (!base::peer_is_this_user(fd->get())) {
    return std::unexpected(std::string("port owned by another user"));
  }

  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  request.append("Authorization: Basic ").append(basic_credentials(password)).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n");
  request.append(body);
  if (auto w = base::write_all_within(fd->get(), request, left_until(deadline)); !w) {
    return std::unexpected(base::os_error_text(w.error()));
  }

  // ReplyEnd lets the read finish at the framed end, so a server that keeps the connection open
  // does not hold the request until its deadline.
  auto reply = base::read_to_end_by(fd->get(), limits.reply_bytes, deadline, ReplyEnd());
  if (!reply && reply.error() == EFBIG) return std::unexpected(std::string("reply too large"));
  if (!reply) return std::unexpected(base::os_error_text(reply.error()));
  return read_reply(std::move(*reply));
}

std::expected<OpenCodeReply, std::string> read_reply(std::string reply) {
  static const std::string kNotUtf8 = "stream did not contain valid UTF-8";
  std::string_view text = reply;
  std::size_t split = text.find("\r\n\r\n");
  // The text of a chunked body is checked once its chunks are joined.
  if (!base::is_valid_utf8(text.substr(0, split))) return std::unexpected(kNotUtf8);
  // Tested after the encoding, so invalid bytes without a blank line are reported as a UTF-8
  // error, not as "bad response".
  if (split == std::string_view::npos) return std::unexpected(std::string("bad response"));
  std::string_view head = text.substr(0, split);
  std::string_view rest = text.substr(split + 4);

  auto words = base::split_white_space(head);
  std::optional<std::uint64_t> status;
  if (words.size() >= 2) status = base::parse_decimal_u64(words[1]);
  // The status must fit the 16-bit field, or the cast below would cut it: 65536 would turn into 0.
  if (!status || *status > 0xFFFF) return std::unexpected(std::string("bad status"));

  OpenCodeReply out;
  out.status = static_cast<std::uint16_t>(*status);
  out.json = header_line(head, "content-type:").find("application/json") != std::string::npos;
  if (header_line(head, "transfer-encoding:").find("chunked") != std::string::npos) {
    auto body_text = dechunk(rest);
    if (!body_text) return std::unexpected(std::move(body_text.error()));
    out.body = std::move(*body_text);
  } else {
    // `text`, `head` and `rest` are views into `reply` and are invalid from here on, so every
    // header has to be read before this.
    reply.erase(0, split + 4);  // the body taken over, not copied
    out.body = std::move(reply);
  }
  // Checked on the joined body, because a character may be split between two chunks.
  if (!base::is_valid_utf8(out.body)) return std::unexpected(kNotUtf8);
  return out;
}

// Prefixed wins whenever the first reply is a 200 in JSON with a "version" string; the second
// reply then does not count. Plain asks only for a 200 whose JSON parses. A failed request counts
// as no evidence.
OpenCodeApi api_from(const std::expected<OpenCodeReply, std::string>& info,
                     const std::optional<std::expected<OpenCodeReply, std::string>>& auth) {
  if (is_json_ok(info)) {
    if (auto value = base::parse_or_none(info->body); value && base::get_string(*value, "version")) return OpenCodeApi::Prefixed;
  }
  if (auth && is_json_ok(*auth) && base::parse_or_none((*auth)->body)) return OpenCodeApi::Plain;
  return OpenCodeApi::Unknown;
}

namespace {

// The interface a server offers, or what kept it from telling: the request that failed and why,
// or the answer that named neither interface.
std::expected<OpenCodeApi, std::string> probe_api(const ServerAddress& server, const OpenCodeLimits& limits,
                                                  std::optional<base::Deadline> by) {
  // `why` is filled for answered requests too, as an answer may still name no interface: a 404
  // gives "GET /provider/auth answered 404". Once `by` has passed, a failure is worded as no
  // answer in time, whatever the system's error was.
  auto ask = [&](const char* path) {
    auto reply = opencode_request(server.port, server.password, "GET", path, "", limits, by);
    std::string why;
    if (!reply && by && Clock::now() >= *by) why = std::string("GET ") + path + ": no answer in time";
    else if (!reply) why = std::string("GET ") + path + ": " + reply.error();
    else why = std::string("GET ") + path + " answered " + std::to_string(reply->status);
    return std::pair{std::move(reply), std::move(why)};
  };
  auto [info, info_why] = ask("/api/info");
  // Without any reply to the first request the second is not sent, which leaves the caller's time
  // for another attempt.
  if (!info) return std::unexpected(std::move(info_why));
  if (api_from(info, std::nullopt) == OpenCodeApi::Prefixed) return OpenCodeApi::Prefixed;
  auto [auth, auth_why] = ask("/provider/auth");
  const OpenCodeApi api = api_from(info, auth);
  if (api == OpenCodeApi::Unknown) return std::unexpected(std::move(auth_why));
  return api;
}

// How the server's process ended, once it has; it stays unreaped for its handle to reap.
std::optional<std::string> ended(pid_t pid) {
  siginfo_t info{};
  // WNOHANG makes waitid succeed for a child that is still running, leaving si_pid at zero; the
  // pid comparison sorts that case out. WNOWAIT keeps the child waitable for the destructor of
  // OpenCodeServer.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
    return std::nullopt;
  }
  // Rebuilds a status as wait() would give it: exit code 3 becomes 768, with the code in the high
  // byte, while a signal such as 9 stands as it is.
  const int status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
  return base::exit_text(status);
}

} // namespace

OpenCodeApi opencode_api(const ServerAddress& server, const OpenCodeLimits& limits, std::optional<base::Deadline> by) {
  return probe_api(server, limits, by).value_or(OpenCodeApi::Unknown);
}

OpenCodeServer::OpenCodeServer(std::string password, std::uint16_t port, pid_t pid, base::Fd input, OpenCodeApi api)
    : m_password(std::move(password)), m_port(port), m_pid(pid), m_input(std::move(input)), m_api(api) {}

OpenCodeServer::OpenCodeServer(OpenCodeServer&& other) noexcept
    : m_password(std::move(other.m_password)),
      m_port(other.m_port),
      m_pid(other.m_pid),
      m_input(std::move(other.m_input)),
      m_api(other.m_api) {
  // A moved-from handle must not own the child, or its destructor would kill the server that
  // opencode_serve has just returned.
  other.m_pid = -1;
}

OpenCodeServer::~OpenCodeServer() {
  if (m_pid <= 0) return;
  // Both kills come before the reap: until the child is reaped its pid cannot pass to another
  // process that the signals would then hit.
  kill_tree_of(static_cast<std::uint32_t>(m_pid));
  ::kill(m_pid, SIGKILL);
  (void)base::wait_child(m_pid);
}

std::expected<OpenCodeServer, std::string> opencode_serve(const std::optional<std::string>& folder,
                                                          bool ignore_config, const ToolContext& ctx) {
  auto found = find_opencode(true, ctx);
  if (!found) return std::unexpected(std::string("opencode-not-found"));
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a free port. The listener lives only in this block, so the
    // port is free again before opencode is told to bind it.
    auto listener = base::listen_loopback(0);
    if (!listener) return std::unexpected(base::os_error_text(listener.error()));
    port = listener->port;
  }
  std::string password = random_password();

  base::ChildSpec cmd = agent_command(*found, true, ctx);
  cmd.argv.insert(cmd.argv.end(), {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)});
  cmd.in = base::Stdio::Pipe;
  cmd.out = base::Stdio::Null;
  cmd.err = base::Stdio::Null;
  // The password travels in the environment and not in argv, which other processes can list.
  // Requests must present this same password.
  set_env(cmd, "OPENCODE_SERVER_PASSWORD", password);
  set_env(cmd, "OPENCODE_PASSWORD", password);
  if (folder) cmd.dir = *folder;
  if (ignore_config) ignore_opencode_folder_config(cmd);
  cmd.new_group = true;
  auto child = linux_spawner::spawn(std::move(cmd));
  if (!child) return std::unexpected(std::move(child.error()));

  // From here the handle owns the child, so every failing return below also kills and reaps it.
  OpenCodeServer server(password, port, child->pid, std::move(child->in), OpenCodeApi::Unknown);
  // The probes count against the wait: a server that answers each probe slowly is waited for once,
  // not once per attempt, and the wait ends when the pauses would have. A probe that gets no
  // answer is given up on its own short limit and sent again.
  const OpenCodeLimits& limits = ctx.opencode;
  // With 50 attempts and a pause of 100 ms, for example, the wait ends after 5 s, even if slow
  // probes have used up fewer attempts by then.
  const base::Deadline give_up = Clock::now() + limits.serve_attempts * limits.serve_pause;
  const std::string failed = "opencode serve did not start: ";
  std::string why = "no probe was answered";
  for (int attempt = 0; attempt < limits.serve_attempts && Clock::now() < give_up; ++attempt) {
    // Both requests of one probe share this limit, which never reaches past the end of the whole
    // wait.
    auto api = probe_api(server.address(), limits, std::min(give_up, Clock::now() + limits.serve_probe));
    if (api) {
      ServeAccess::set_api(server, *api);
      return server;
    }
    why = std::move(api.error());
    // A server that has ended will not answer: its end is the reason.
    if (auto end = ended(server.pid())) return std::unexpected(failed + "it " + *end);
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limits.serve_pause, left_until(give_up)));
  }
  // Carries the reason of the last failed probe; the initial text remains only when no probe was
  // made.
  return std::unexpected(failed + why);
}

} // namespace lunso::agent
