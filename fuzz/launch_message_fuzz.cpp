// Feeds arbitrary bytes to the hand-over message parser. Besides crashes and sanitizer
// reports, it traps when an accepted message breaks a rule the listener relies on, or when
// what was accepted does not survive encoding and decoding again.
#include <optional>
#include <string>

#include "desktop/windows/launch_message.h"
#include "harness.h"

namespace {

using lunso::fuzz::require;

bool valid_token(const std::optional<std::string>& token) {
  return !token || (token->size() <= lunso::instance::kMaxToken && lunso::base::is_valid_utf8(*token));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lunso::instance;
  const std::string_view message = lunso::fuzz::text(data, size);
  const auto launch = decode(message);
  if (!launch) return 0;

  require(message.size() <= kMaxMessage && message.starts_with(kHeader));
  if (launch->path) {
    const std::string& path = *launch->path;
    require(path.size() <= kMaxPath && path.starts_with('/') && path.find('\0') == std::string::npos);
  }
  require(valid_token(launch->activation) && valid_token(launch->startup));

  const auto again = encode(*launch);
  require(again.has_value());
  require(again->size() == message.size());  // the same records, perhaps in another order
  require(decode(*again) == launch);
  return 0;
}
