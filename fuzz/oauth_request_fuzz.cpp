// The bytes a browser sends to the sign-in listener: its request line read from the socket as
// the listener reads it, then the redirect's query. A callback carries the nonce, and its code
// or error is non-empty UTF-8 text.
#include <atomic>
#include <string>
#include <variant>

#include "desktop/loopback/oauth.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

constexpr std::string_view kNonce = "n0nce";

void check_line(std::string_view line) {
  auto callback = oauth::parse_request(line, kNonce);
  if (!callback) return;
  require(!callback->text.empty() && base::is_valid_utf8(callback->text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  check_line(input);
  require(base::is_valid_utf8(oauth::decode(input)));

  if (auto socket = fuzz::socket_holding(input)) {
    const std::atomic<bool> cancel{false};
    const auto now = oauth::Clock::now();
    auto line = oauth::read_request_line(socket->get(), cancel, now + std::chrono::seconds(30),
                                         now + std::chrono::seconds(10));
    if (auto* text = std::get_if<std::string>(&line)) {
      require(base::is_valid_utf8(*text));
      require(text->find("\r\n") == std::string::npos);
      check_line(*text);
    } else {
      // All bytes are there and the peer has ended: only a give-up is left.
      require(std::holds_alternative<oauth::GiveUp>(line));
    }
  }
  return 0;
}
