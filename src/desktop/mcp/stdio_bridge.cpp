#include "desktop/mcp/stdio_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/executable.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/net.h"
#include "base/os_error.h"
#include "base/text.h"
#include "desktop/mcp/endpoint.h"

namespace lunso::mcp {
namespace {

constexpr std::size_t kBridgeReadBuffer = 8192;
// The offline answers kept for requests sent on a connection and not answered yet: far above the
// few an agent has in flight. A request beyond it gets no offline answer should the connection
// end without answering it.
constexpr std::size_t kAnswersHeldMax = kLineMax;
// An answer line from the endpoint, its "\n" included: the same bound as the requests'. A
// listener on a stale port may send anything, without end.
constexpr std::size_t kAnswerMax = kLineMax;
constexpr std::string_view kAnswerTooLong = "The answer is longer than 64 MiB, more than Lunso passes on.";
// A stale endpoint file may name a port where nobody accepts (a full queue, packets dropped): the
// connect gives up after this and the request is answered offline. Long enough for the system's
// first two tries again after a dropped packet (at 1 and 3 seconds), which a burst of connections
// from elsewhere can cause at a live endpoint too.
constexpr base::Millis kConnectLimit{5000};

// A line of standard input, or for one longer than kLineMax, which is not held, the answer that
// takes its place.
struct Input {
  std::string text;
  bool too_long = false;
};

std::optional<Input> next_input(base::BufferedReader& in) {
  auto line = in.read_line(kLineMax);
  if (!line) {
    if (line.error().kind != base::ReadErrorKind::TooLong) return std::nullopt;
    Input out{error_reply_to_part(in.take_buffered(), kTooLong) + "\n", true};
    // The rest of it goes by unread; a stream that ends within it ends with the next read.
    (void)in.skip_line();
    return out;
  }
  if (line->ends_with('\r')) line->pop_back();
  if (!base::is_valid_utf8(*line)) return std::nullopt;
  return Input{std::move(*line)};
}

// Standard output is written by the calling thread and the pump: a line at a time, whole.
std::mutex out_mutex;

bool write_stdout(std::string_view text) {
  std::lock_guard lock(out_mutex);
  return base::write_fully(STDOUT_FILENO, text.data(), text.size()).has_value();
}

void answer_offline(std::string_view line) {
  if (auto answer = error_reply(line, kNotRunning)) {
    answer->push_back('\n');
    (void)write_stdout(*answer);
  }
}

// Whether an answer's id (as written) is the request's (compact, inside its offline answer).
bool same_id(std::string_view request_compact, std::string_view answer_id) {
  if (answer_id.starts_with('{') || answer_id.starts_with('[')) return compact_json(answer_id) == request_compact;
  return answer_id == request_compact;
}

// What the calling thread and the pump of one connection share.
struct Link {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool answered = false;  // a line came back: the endpoint took the handshake
  bool ended = false;     // the pump met the end of the connection
  bool finished = false;  // ... and has written the offline answers of `unanswered`
  // The offline answers ("\n" included) of the requests sent on the connection that no line
  // has answered yet, in their order.
  std::deque<std::string> unanswered;
  std::size_t unanswered_bytes = 0;

  // The request whose id an answer names is answered; it was most likely the oldest.
  void settle(std::string_view answer_id) {
    std::lock_guard lock(mutex);
    for (auto it = unanswered.begin(); it != unanswered.end(); ++it) {
      const std::string_view answer = std::string_view(*it).substr(0, it->size() - 1);
      if (same_id(error_answer_id(answer, kNotRunning), answer_id)) {
        unanswered_bytes -= it->size();
        unanswered.erase(it);
        return;
      }
    }
  }
  bool any_unanswered() {
    std::lock_guard lock(mutex);
    return !unanswered.empty();
  }
};

// Passes one answer line on and settles the request it answers.
bool pass_on(Link& link, std::string line) {
  if (link.any_unanswered()) {
    if (auto id = request_id(line)) link.settle(*id);
  }
  line.push_back('\n');
  return write_stdout(line);
}

// The endpoint to standard output. Only whole lines are passed on: at the end of the connection a
// torn last line is dropped, and every request that was sent on it and not answered gets the
// offline answer. Then, once a line has come back, the whole process ends, at once and with status
// 0: nothing is buffered, so every line is out when its write returns. A connection that ends
// before any line came back was refused, or its application went away: the bridge lives on.
void pump(base::Fd from, std::shared_ptr<Link> link) {
  base::BufferedReader reader(from.get(), kBridgeReadBuffer);
  for (;;) {
    auto line = reader.read_ended_line(kAnswerMax);
    if (!line) {
      if (line.error().kind != base::ReadErrorKind::TooLong) break;
      // Not held: its request gets an error answer in its place, and the rest goes by unread.
      std::string answer = error_reply_to_part(reader.take_buffered(), kAnswerTooLong);
      {
        std::lock_guard lock(link->mutex);
        link->answered = true;
      }
      link->settle(error_answer_id(answer, kAnswerTooLong));
      answer.push_back('\n');
      if (!write_stdout(answer)) ::_exit(0);
      if (!reader.skip_line()) break;
      continue;
    }
    if (line->ends_with('\r')) line->pop_back();
    if (!base::is_valid_utf8(*line)) break;
    {
      std::lock_guard lock(link->mutex);
      link->answered = true;
    }
    if (!pass_on(*link, std::move(*line))) ::_exit(0);
  }
  std::deque<std::string> answers;
  bool answered = false;
  {
    std::lock_guard lock(link->mutex);
    answered = link->answered;
    link->ended = true;
    answers.swap(link->unanswered);
    link->unanswered_bytes = 0;
  }
  // Writes that still come find the connection shut.
  ::shutdown(from.get(), SHUT_RDWR);
  for (const std::string& answer : answers) {
    if (!write_stdout(answer)) break;
  }
  if (answered) ::_exit(0);
  {
    std::lock_guard lock(link->mutex);
    link->finished = true;
  }
  link->finished_cv.notify_all();
}

// The calling thread's side: standard input to the endpoint, connecting again after a
// connection that ended unanswered.
class Bridge {
 public:
  Bridge(const std::optional<std::string>& endpoint_path, const std::optional<std::string>& panel)
      : m_path(endpoint_path), m_panel(panel) {}

  enum class Reach { Connected, Unreachable, Broken };

  // Reads the endpoint file, connects, sends the handshake and starts the pump. Broken when the
  // connection cannot be split into its two directions.
  Reach connect() {
    if (!m_path) return Reach::Unreachable;
    // Non-blocking and regular files only: a FIFO or a device never holds the bridge.
    auto text = base::read_file(*m_path, kEndpointFileMax);
    if (!text) return Reach::Unreachable;
    auto endpoint = read_endpoint(*text);
    if (!endpoint) return Reach::Unreachable;
    // An endpoint that did not take the connect in time is not waited for again: a started
    // application writes a new file.
    if (endpoint == m_timed_out) return Reach::Unreachable;
    auto stream = base::connect_loopback(endpoint->port, kConnectLimit);
    if (!stream) {
      if (stream.error() == ETIMEDOUT) m_timed_out = std::move(*endpoint);
      return Reach::Unreachable;
    }
    // A stale file's port may since have been taken by another user's process: the token and the
    // agent's requests go only to a listener of this user.
    if (!base::peer_is_this_user(stream->get())) return Reach::Unreachable;
    if (!base::write_all(stream->get(), handshake_line(endpoint->token, m_panel))) return Reach::Unreachable;
    base::Fd reading(::fcntl(stream->get(), F_DUPFD_CLOEXEC, 0));
    if (!reading) return Reach::Broken;
    auto link = std::make_shared<Link>();
    try {
      std::thread(pump, std::move(reading), link).detach();
    } catch (const std::system_error&) {
      // Without its pump no answer could come back.
      return Reach::Broken;
    }
    m_stream = std::move(*stream);
    m_link = std::move(link);
    return Reach::Connected;
  }

  // Carries one line to the endpoint, or answers it offline while the endpoint cannot be reached.
  // A status when the bridge ends here.
  std::optional<int> carry(std::string line) {
    bool tried = false;
    for (;;) {
      if (!m_link) {
        // Each line may try once to reach the endpoint again.
        if (m_path && !tried) {
          tried = true;
          if (connect() == Reach::Broken) return 1;
        }
        if (!m_link) {
          answer_offline(line);
          return std::nullopt;
        }
      }
      if (note_request(line)) break;
      forget_link();
    }
    const std::string_view parts[] = {line, "\n"};
    if (base::write_all_within(m_stream.get(), parts, base::Millis(0))) return std::nullopt;
    // The connection failed: its pump answers what was sent on it and left unanswered, this line
    // too, and ends the bridge when the connection had answered.
    ::shutdown(m_stream.get(), SHUT_RDWR);
    forget_link();
    return std::nullopt;
  }

 private:
  // Keeps the offline answer to the request `line` until an answer names its id; false when the
  // connection has ended already.
  bool note_request(std::string_view line) {
    {
      std::lock_guard lock(m_link->mutex);
      if (m_link->ended) return false;
    }
    // Worked out without the lock: the pump settles answers meanwhile.
    auto answer = error_reply(line, kNotRunning);
    std::lock_guard lock(m_link->mutex);
    if (m_link->ended) return false;
    if (answer) {
      answer->push_back('\n');
      if (m_link->unanswered_bytes + answer->size() <= kAnswersHeldMax) {
        m_link->unanswered_bytes += answer->size();
        m_link->unanswered.push_back(std::move(*answer));
      }
    }
    return true;
  }

  // Lets go of a connection that ended, once its pump has written its answers (a pump whose
  // connection had answered ends the process instead).
  void forget_link() {
    {
      std::unique_lock lock(m_link->mutex);
      m_link->finished_cv.wait(lock, [&] { return m_link->finished; });
    }
    m_link.reset();
    m_stream.close();
  }

  std::optional<std::string> m_path;
  std::optional<std::string> m_panel;
  std::optional<Endpoint> m_timed_out;
  base::Fd m_stream;
  std::shared_ptr<Link> m_link;
};

} // namespace

std::string handshake_line(std::string_view token, const std::optional<std::string>& panel) {
  std::string line(token);
  if (panel) {
    line += " panel";
    if (!panel->empty()) line += " " + *panel;
  }
  line.push_back('\n');
  return line;
}

int run_bridge(const std::optional<std::string>& endpoint_path, const std::optional<std::string>& panel) {
  Bridge bridge(endpoint_path, panel);
  if (bridge.connect() == Bridge::Reach::Broken) return 1;
  // Room for a long line in one write: the default 64 KiB make writer and reader wake each other
  // for every piece of it. Pipes that cannot grow, and other kinds of file, stay as they are.
  if (endpoint_path) {
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  }
  base::BufferedReader in(STDIN_FILENO, kBridgeReadBuffer);
  while (auto input = next_input(in)) {
    if (input->too_long) {
      (void)write_stdout(input->text);
    } else if (auto status = bridge.carry(std::move(input->text))) {
      return *status;
    }
  }
  return 0;
}

std::expected<BridgeLaunch, std::string> bridge_launch(Relay& relay, std::string_view window_label) {
  auto exe = base::current_executable();
  if (!exe) return std::unexpected(base::os_error_text(exe.error()));
  auto path = relay.endpoint_path();
  if (!path) return std::unexpected(std::string("not started"));
  return BridgeLaunch{base::lossy_utf8(*exe), {"--mcp", base::lossy_utf8(*path), "--panel", std::string(window_label)}};
}

} // namespace lunso::mcp
