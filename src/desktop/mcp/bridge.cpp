#include "desktop/mcp/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <limits>
#include <system_error>
#include <thread>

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

// The next line without its "\n" and a "\r" before it; nothing at the end of the stream, at a
// read error and at a line that is not UTF-8.
std::optional<std::string> next_line(base::BufferedReader& reader) {
  auto line = reader.read_line(kNoLimit);
  if (!line) return std::nullopt;
  if (line->ends_with('\r')) line->pop_back();
  if (!base::is_valid_utf8(*line)) return std::nullopt;
  return std::move(*line);
}

bool write_stdout(const std::string& text) { return base::write_fully(STDOUT_FILENO, text.data(), text.size()).has_value(); }

// The endpoint to standard output. Whatever ends it ends the whole process, at once and with
// status 0: nothing is buffered, so every line is out when its write returns.
[[noreturn]] void pump(base::Fd from) {
  base::BufferedReader reader(from.get(), kBridgeReadBuffer);
  while (auto line = next_line(reader)) {
    line->push_back('\n');
    if (!write_stdout(*line)) break;
  }
  from.close();
  ::_exit(0);
}

int offline() {
  base::BufferedReader in(STDIN_FILENO, kBridgeReadBuffer);
  while (auto line = next_line(in)) {
    auto answer = error_reply(*line, kNotRunning);
    if (!answer) continue;
    answer->push_back('\n');
    (void)write_stdout(*answer);
  }
  return 0;
}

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
  if (!endpoint_path) return offline();
  // Non-blocking and regular files only: a FIFO or a device never holds the bridge.
  auto text = base::read_file(*endpoint_path, kEndpointFileMax);
  if (!text) return offline();
  auto endpoint = read_endpoint(*text);
  if (!endpoint) return offline();
  auto stream = base::connect_loopback(endpoint->port, base::Millis(0));
  if (!stream) return offline();
  // A stale file's port may since have been taken by another user's process: the token and the
  // agent's requests go only to a listener of this user.
  if (!base::peer_is_this_user(stream->get())) {
    stream->close();
    return offline();
  }
  if (!base::write_all(stream->get(), handshake_line(endpoint->token, panel))) {
    stream->close();
    return offline();
  }
  base::Fd reading(::fcntl(stream->get(), F_DUPFD_CLOEXEC, 0));
  if (!reading) return 1;
  // Room for a long line in one write: the default 64 KiB make writer and reader wake each other
  // for every piece of it. Pipes that cannot grow, and other kinds of file, stay as they are.
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  try {
    std::thread(pump, std::move(reading)).detach();
  } catch (const std::system_error&) {
    // Without its pump no answer could come back.
    return 1;
  }

  base::BufferedReader in(STDIN_FILENO, kBridgeReadBuffer);
  while (auto line = next_line(in)) {
    line->push_back('\n');
    if (!base::write_all(stream->get(), *line)) break;
  }
  stream->close();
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
