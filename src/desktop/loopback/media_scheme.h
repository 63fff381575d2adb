#pragma once
// Workspace audio and video for the application's own windows, through the "workspace-media"
// scheme, and the pieces the loopback media relay shares with it: the table of media types, the
// decoding of request paths, the versions of a file a resuming client names and the choice of the
// byte range to send.
//
// Only the audio and video types of the table are ever served. Every answer of the scheme also
// carries "content-security-policy: sandbox": pages of this scheme count as the application's
// own, so a document loaded from it must get an opaque origin and no script. Media elements
// ignore the header.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/scheme.h"

namespace lunso::shell {
class AppHandle;
}

namespace lunso::media {

// Bytes of one file per answer: the scheme's, and the loopback relay's for a range that names its
// last byte or its length.
inline constexpr std::uint64_t kSchemeCap = 4'194'304;
inline constexpr std::uint64_t kRelayCap = 8'388'608;

inline constexpr std::string_view kSandboxHeader = "content-security-policy";
inline constexpr std::string_view kSandboxValue = "sandbox";

// The media type for the extension after the last "." (ASCII letters folded); none for any other
// extension, an empty one or a text without ".".
std::optional<std::string_view> media_type(std::string_view path);

// Percent-decoding of a URL path: "%" and two hexadecimal digits give one byte, every other byte
// ("+" included) stays. None for a malformed "%" or a result that is not UTF-8.
std::optional<std::string> decode_path(std::string_view text);

// Which bytes to send.
struct RangeAnswer {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;  // Part only, both inclusive
  std::uint64_t last = 0;
  bool operator==(const RangeAnswer&) const = default;
};

// The answer to a Range header value (none: no header) for a file of `size` bytes, sending at
// most `cap` bytes. Only the first range of a list counts. A value in another unit counts as no
// header; one in bytes that is not a range set ("bytes = 0-1", "bytes 0-1") is unsatisfiable.
RangeAnswer answer_within(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t cap);

// For answers streamed from the file: as `answer_within`, but a request that leaves its end open
// (no Range, or "bytes=N-") gets everything up to the end of the file. The web engine's player
// takes the length of its first answer for the file's size, so a capped first answer would cut
// the file short.
RangeAnswer answer_to_end(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t cap);

// What tells one version of a file from another, for a client that resumes a download: a strong
// entity tag (with its quotes) of the opened file's device, inode, size, and modification and
// change times to the nanosecond (a file rewritten in place at its size with its modification time
// put back still has a new change time), and the modification time as an HTTP date. The date names a whole second, and a
// file changed twice within one second would give both versions the same date: it is given only
// once the second of the last change is over, so that a date once handed out names one version.
struct Validators {
  std::string etag;
  std::optional<std::string> last_modified;
};
Validators validators_of(const struct stat& file, std::chrono::system_clock::time_point now);

// The Range value to answer. With an If-Range value it counts only when that names the version
// `current` describes: the same strong entity tag, or exactly its date. Otherwise the client holds
// another version, and none counts: it gets the file as if it had asked for no range.
std::optional<std::string_view> range_that_counts(std::optional<std::string_view> range,
                                                  std::optional<std::string_view> if_range, const Validators& current);

// A response with that status, no headers and an empty body.
shell::SchemeResponse status(int code);

// One "workspace-media" request from the web view `label`; never fails (every failure is a
// status). Only the app windows' views ("main", "win-<digits>") are served. Blocks on the disk:
// call it off the main thread.
shell::SchemeResponse respond(shell::AppHandle& app, std::string_view label, const shell::SchemeRequest& request);

} // namespace lunso::media
