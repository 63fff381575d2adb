/*
 * Packs a launch into one byte string and reads it back. encode writes the header and one record
 * per present field; decode walks the records and gives up at the first thing out of place, so its
 * caller gets a complete launch or none.
 */
#include "desktop/windows/launch_message.h"

#include <cstdint>

#include "base/text.h"

namespace lunso::instance {
namespace {

void put_u32_le(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32_le(std::string_view bytes) {
  std::uint32_t value = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bits. The bytes 00 10 00 00 give 4096.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

void put_record(std::string& out, char tag, std::string_view value) {
  out.push_back(tag);
  // The narrowing loses nothing, because encode has checked every size against its limit first.
  put_u32_le(out, static_cast<std::uint32_t>(value.size()));
  out.append(value);
}

} // namespace

// ---- The message -----------------------------------------------------------------------

std::optional<std::string> encode(const Launch& launch) {
  if (launch.path && launch.path->size() > kMaxPath) return std::nullopt;
  if (launch.activation && launch.activation->size() > kMaxToken) return std::nullopt;
  if (launch.startup && launch.startup->size() > kMaxToken) return std::nullopt;
  std::string out(kHeader);
  if (launch.path) put_record(out, kTagFile, *launch.path);
  if (launch.activation) put_record(out, kTagActivation, *launch.activation);
  if (launch.startup) put_record(out, kTagStartup, *launch.startup);
  return out;
}

std::optional<Launch> decode(std::string_view message) {
  // The upper limit is 15 header bytes, three record heads of 5, a path of 4096 and two tokens of
  // 1024: 6174. A header alone is a valid launch with no fields.
  if (message.size() < kHeader.size() || message.size() > kMaxMessage) return std::nullopt;
  if (!message.starts_with(kHeader)) return std::nullopt;
  Launch launch;
  std::string_view rest = message.substr(kHeader.size());
  while (!rest.empty()) {
    if (rest.size() < 5) return std::nullopt;
    const char tag = rest[0];
    const std::uint32_t length = get_u32_le(rest.substr(1, 4));
    // Subtracting 5 from the remainder cannot wrap after the check above, while adding 5 to a
    // length near the 32-bit maximum could.
    if (length > rest.size() - 5) return std::nullopt;
    const std::string_view value = rest.substr(5, length);
    rest.remove_prefix(5 + static_cast<std::size_t>(length));
    switch (tag) {
      case kTagFile:
        if (launch.path || value.size() > kMaxPath || value.find('\0') != std::string_view::npos || !value.starts_with('/')) {
          return std::nullopt;
        }
        launch.path = std::string(value);
        break;
      case kTagActivation:
      case kTagStartup: {
        auto& field = tag == kTagActivation ? launch.activation : launch.startup;
        // A field already set means a repeated tag. An empty token is accepted and stays distinct
        // from an absent one.
        if (field || value.size() > kMaxToken || !base::is_valid_utf8(value)) return std::nullopt;
        field = std::string(value);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return launch;
}

} // namespace lunso::instance
