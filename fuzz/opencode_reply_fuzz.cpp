// A whole reply of an opencode server, as the request reads it: a status, the body's type and
// the body, taken over as it came or with its chunked coding removed. A body is UTF-8 once its
// chunks are joined and never longer than the reply. The input's text, cut into chunks at sizes
// that its bytes choose (inside a character too), dechunks back to itself and ends where its
// last chunk does. Where a reply ends is told the same from its bytes read a piece at a time as
// from each of those beginnings read at once.
#include <string>

#include "base/text.h"
#include "desktop/agent/opencode.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

// The text in chunked coding: chunk sizes from `sizes` (one byte each, 1 to 256), hexadecimal in
// either case, some with an extension.
std::string chunked(std::string_view text, std::string_view sizes) {
  std::string out;
  std::size_t turn = 0;
  while (!text.empty()) {
    const auto pick = sizes.empty() ? 0u : static_cast<unsigned char>(sizes[turn % sizes.size()]);
    const std::size_t n = std::min<std::size_t>(text.size(), pick + 1u);
    char size_text[32];
    std::snprintf(size_text, sizeof size_text, pick & 1 ? "%zX" : "%zx", n);
    out.append(size_text);
    if (pick & 2) out.append(";x=1");
    out.append("\r\n").append(text.substr(0, n)).append("\r\n");
    text.remove_prefix(n);
    ++turn;
  }
  return out.append("0\r\n\r\n");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto reply = agent::read_reply(std::string(input))) {
    require(base::is_valid_utf8(reply->body));
    require(reply->body.size() <= input.size());
    const std::string_view head = input.substr(0, input.find("\r\n\r\n"));
    if (base::ascii_lower(head).find("chunked") == std::string::npos) {
      require(reply->body == input.substr(head.size() + 4));
    }
  }
  if (auto body = agent::dechunk(input)) require(body->size() <= input.size());

  // Read in pieces of 1 to 64 bytes, as the input's own bytes choose.
  agent::ReplyEnd pieces;
  for (std::size_t read = 0, turn = 0; read < input.size(); ++turn) {
    read = std::min(input.size(), read + 1 + static_cast<unsigned char>(input[turn % input.size()]) % 64);
    const auto end = pieces(input.substr(0, read));
    require(end == agent::ReplyEnd()(input.substr(0, read)));
    if (end && *end <= read) break;
  }

  const auto halves = fuzz::parts(input, 2);
  const std::string text = base::lossy_utf8(halves[1]);
  const std::string coded = chunked(text, halves[0]);
  require(agent::dechunk(coded) == text);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto reply = agent::read_reply(head + coded);
  require(reply && reply->status == 200 && reply->json && reply->body == text);
  require(agent::ReplyEnd()(head + coded + "HTTP/1.1") == head.size() + coded.size());
  return 0;
}
