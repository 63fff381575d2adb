#include "desktop/mcp/stdio_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <limits>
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

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kBridgeReadBuffer = 8192;
// The offline answers kept for requests sent on a connection that has not answered yet: far
// above the few an agent sends before its first answer comes.
constexpr std::size_t kAnswersHeldMax = kLineMax;

// The next line without its "\n" and a "\r" before it; nothing at the end of the stream, at a
// read error and at a line that is not UTF-8.
std::optional<std::string> next_line(base::BufferedReader& reader) {
  auto line = reader.read_line(kNoLimit);
  if (!line) return std::nullopt;
  if (line->ends_with('\r')) line->pop_back();
  if (!base::is_valid_utf8(*line)) return std::nullopt;
  return std::move(*line);
}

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

// What the calling thread and the pump of one connection share.
struct Link {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool answered = false;  // a line came back: the endpoint took the handshake
  bool ended = false;     // the pump met the end of a connection that never answered
  bool finished = false;  // ... and has written the offline answers of `unanswered`
  std::vector<std::string> unanswered;  // for the requests sent while nothing came back
  std::size_t unanswered_bytes = 0;
};

// The endpoint to standard output. Once a line has come back, whatever ends the pump ends the
// whole process, at once and with status 0: nothing is buffered, so every line is out when its
// write returns. A connection that ends before any line came back was refused, or its
// application went away: the requests sent on it get the offline answer, and the bridge lives on.
void pump(base::Fd from, std::shared_ptr<Link> link) {
  base::BufferedReader reader(from.get(), kBridgeReadBuffer);
  bool answered = false;
  while (auto line = next_line(reader)) {
    if (!answered) {
      answered = true;
      std::lock_guard lock(link->mutex);
      link->answered = true;
      link->unanswered = {};
      link->unanswered_bytes = 0;
    }
    line->push_back('\n');
    if (!write_stdout(*line)) ::_exit(0);
  }
  std::vector<std::string> answers;
  {
    std::lock_guard lock(link->mutex);
    if (link->answered) ::_exit(0);
    link->ended = true;
    answers.swap(link->unanswered);
  }
  // Writes that still come find the connection shut.
  ::shutdown(from.get(), SHUT_RDWR);
  for (const std::string& answer : answers) (void)write_stdout(answer);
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
    auto stream = base::connect_loopback(endpoint->port, base::Millis(0));
    if (!stream) return Reach::Unreachable;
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
    line.push_back('\n');
    if (base::write_all(m_stream.get(), line)) return std::nullopt;
    bool answered = false;
    {
      std::lock_guard lock(m_link->mutex);
      answered = m_link->answered;
    }
    // A connection that answered ends the bridge with it.
    if (answered) return 0;
    // One that did not: its pump answers what was sent on it, this line too.
    ::shutdown(m_stream.get(), SHUT_RDWR);
    forget_link();
    return std::nullopt;
  }

 private:
  // Keeps the offline answer to the request `line` for as long as the connection has not
  // answered anything; false when the connection has ended already.
  bool note_request(std::string_view line) {
    std::lock_guard lock(m_link->mutex);
    if (m_link->ended) return false;
    if (m_link->answered) return true;
    if (auto answer = error_reply(line, kNotRunning)) {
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
