// The bytes of one connection to the MCP endpoint, read as the endpoint reads them: the
// handshake line and its parse, then the request lines and the refusal answered to each while
// the gate is full, and to the first parts of each. The same bytes read in small pieces must
// give the same lines. The input is also read as the endpoint file that the bridge trusts.
#include <limits>
#include <string>
#include <vector>

#include "desktop/mcp/endpoint.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

struct Reading {
  std::optional<std::string> handshake;
  std::vector<std::string> lines;
  std::size_t tail = 0;  // bytes left in the reader when it stopped
  bool operator==(const Reading&) const = default;
};

Reading read_connection(std::string_view bytes, std::size_t chunk) {
  Reading out;
  auto fd = fuzz::pipe_holding(bytes);
  if (!fd) return out;
  base::BufferedReader reader(fd->get(), chunk);
  out.handshake = mcp::read_handshake(reader);
  if (!out.handshake) return out;
  for (;;) {
    auto line = reader.read_line(mcp::kLineMax);
    if (!line) break;
    out.lines.push_back(std::move(*line));
  }
  out.tail = reader.buffered();
  return out;
}

std::vector<std::string> lines_of(std::string_view bytes, std::size_t chunk) {
  std::vector<std::string> out;
  auto fd = fuzz::pipe_holding(bytes);
  if (!fd) return out;
  base::BufferedReader reader(fd->get(), chunk);
  while (auto line = reader.read_line(mcp::kLineMax)) out.push_back(std::move(*line));
  return out;
}

void check_handshake(const std::string& line) {
  require(line.size() <= mcp::kHandshakeMax);
  auto hello = mcp::parse_handshake(line);
  if (!hello) return;
  require(hello->token.find(' ') == std::string::npos);
  require(!hello->window || hello->panel);
  if (hello->window) {
    const std::string& w = *hello->window;
    require(w == "main" || (w.starts_with("win-") && w.size() > 4 &&
                            w.find_first_not_of("0123456789", 4) == std::string::npos));
  }
}

void check_request(std::string text) {
  if (text.ends_with('\r')) text.pop_back();
  if (!base::is_valid_utf8(text)) return;
  // The answer to the first part of a line too long to hold, wherever it is cut: one line too.
  for (std::size_t cut : {text.size() / 3, text.size() / 2, text.size()}) {
    const std::string part = mcp::error_reply_to_part(std::string_view(text).substr(0, cut), mcp::kStillStarting);
    require(part.find('\n') == std::string::npos);
    auto parsed = base::parse_strict(part);
    require(parsed.has_value() && parsed->is_object() && parsed->contains("id"));
  }
  auto answer = mcp::error_reply(text, mcp::kStillStarting);
  if (!answer) return;
  // One line to the peer: parseable, and never split.
  require(answer->find('\n') == std::string::npos);
  auto parsed = base::parse_strict(*answer);
  require(parsed.has_value() && parsed->is_object() && parsed->contains("id"));
  require(mcp::error_reply_to_part(text, mcp::kStillStarting) == *answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;  // more than a pipe holds
  const std::string_view input = fuzz::text(data, size);

  const Reading whole = read_connection(input, 8192);
  const Reading pieces = read_connection(input, 1 + size % 7);
  require(whole == pieces);
  if (whole.handshake) {
    require(input.starts_with(*whole.handshake));
    check_handshake(*whole.handshake);
    for (const std::string& line : whole.lines) check_request(line);
  }

  // Lines alone give back the input: each with its "\n", the last perhaps without.
  std::string joined;
  for (const std::string& line : lines_of(input, 1 + size % 5)) {
    require(line.find('\n') == std::string::npos);
    joined += line;
    joined += '\n';
  }
  require(joined == input || (!joined.empty() && std::string_view(joined).substr(0, joined.size() - 1) == input));

  if (auto endpoint = mcp::read_endpoint(input)) {
    require(mcp::read_endpoint(mcp::endpoint_text(*endpoint)) == endpoint);
  }
  return 0;
}
