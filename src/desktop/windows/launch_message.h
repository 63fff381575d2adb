#pragma once
// The message a second launch sends to the running instance. Kept apart from the guard and
// free of everything but the standard library and base/text so that the fuzzer, which is
// built with another compiler, can take it alone.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lunso::instance {

// What a second launch hands over.
struct Launch {
  std::optional<std::string> path;        // absolute file path, raw bytes; at most 4096, no NUL
  std::optional<std::string> activation;  // "XDG_ACTIVATION_TOKEN", UTF-8, at most 1024 bytes
  std::optional<std::string> startup;     // "DESKTOP_STARTUP_ID", UTF-8, at most 1024 bytes
  bool operator==(const Launch&) const = default;
};

// ---- The hand-over message -------------------------------------------------------------
// "LUNSO-LAUNCH/1\n", then records of tag (1 byte), length (32 bits, little-endian), value.

inline constexpr std::string_view kHeader = "LUNSO-LAUNCH/1\n";
inline constexpr std::size_t kMaxPath = 4096;
inline constexpr std::size_t kMaxToken = 1024;
inline constexpr std::size_t kMaxMessage = 6174;  // header + the three records at their limits
inline constexpr char kTagFile = 'F';
inline constexpr char kTagActivation = 'A';
inline constexpr char kTagStartup = 'S';

// The message for a launch, records in the order F, A, S as present; none when a field is
// over its limit (nothing is then sent).
std::optional<std::string> encode(const Launch& launch);

// The launch carried by a whole message; none when anything is wrong with it: its size or
// header, a record running past the end, an unknown or repeated tag, a value over its limit,
// a file path that is relative or holds a NUL byte, a token that is not UTF-8.
std::optional<Launch> decode(std::string_view message);

} // namespace lunso::instance
