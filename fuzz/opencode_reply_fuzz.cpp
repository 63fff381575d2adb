// A whole reply of an opencode server, as the request reads it: a status, the body's type and
// the body, taken over as it came or with its chunked coding removed. A body is UTF-8 (a chunk
// that ends inside a character is refused) and never longer than the reply. The input's text,
// cut into chunks at character bounds that its bytes choose, dechunks back to itself.
#include <string>

#include "base/text.h"
#include "desktop/agent/opencode.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

// The text in chunked coding: chunk sizes from `sizes` (one byte each, 1 to 256, moved to the
// next character bound), hexadecimal in either case, some with an extension.
std::string chunked(std::string_view text, std::string_view sizes) {
  std::string out;
  std::size_t turn = 0;
  while (!text.empty()) {
    const auto pick = sizes.empty() ? 0u : static_cast<unsigned char>(sizes[turn % sizes.size()]);
    std::size_t n = std::min<std::size_t>(text.size(), pick + 1u);
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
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

  const auto halves = fuzz::parts(input, 2);
  const std::string text = base::lossy_utf8(halves[1]);
  const std::string coded = chunked(text, halves[0]);
  require(agent::dechunk(coded) == text);
  const auto reply = agent::read_reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + coded);
  require(reply && reply->status == 200 && reply->json && reply->body == text);
  return 0;
}
