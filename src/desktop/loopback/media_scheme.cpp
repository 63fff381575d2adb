/*
 * Answers media requests of the custom scheme, and holds the rules for types, paths, ranges and
 * validators that the loopback relay shares. A request has to pass the window label, method, path
 * and type checks before its file is looked up and opened; size, validators and bytes then come
 * from that one descriptor. A range is first weighed against If-Range, then turned into first and
 * last positions, both inclusive. The body is built in memory here, which is why it is capped,
 * while the relay streams. Refusals and files alike leave through one function that adds the
 * sandbox header.
 */
#include "desktop/loopback/media_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "base/fd.h"
#include "base/text.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"
#include "desktop/workspace/resolve.h"
#include "shell/app_handle.h"

namespace lunso::media {
namespace {

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Also the list of what may be served: an extension without a row has no type, and both the scheme
// and the relay answer 403. Extensions must be in lower case here, because media_type lowers the
// path's before comparing.
constexpr std::array<TypeRow, 12> kTypes = {{
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One or more ASCII digits that fit 64 bits; nothing else (no sign, no space).
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d against the maximum without computing it, since the sum itself could
    // wrap: 18446744073709551615 passes, 18446744073709551616 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

RangeAnswer unsatisfiable() { return {RangeAnswer::Kind::Unsatisfiable, 0, 0}; }
RangeAnswer part(std::uint64_t first, std::uint64_t last) { return {RangeAnswer::Kind::Part, first, last}; }

// The path of a URI: after the authority up to "?" or "#"; "/" when there is none.
std::string_view uri_path(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto slash = rest.find_first_of("/?#");
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

shell::SchemeResponse sandboxed(shell::SchemeResponse response) {
  response.headers.emplace_back(kSandboxHeader, kSandboxValue);
  return response;
}

// Reads exactly `length` bytes from `first`; false on an error or an early end of the file.
bool read_range(int fd, std::uint64_t first, shell::Bytes& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes its position from the arguments, so a short read simply goes on at first + done.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(first + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Builds the response for one request; each failed check returns a bare status at once. Type is
// checked before the lookup, so an unlisted extension gets 403 whether or not the file exists.
shell::SchemeResponse answer(shell::AppHandle& app, std::string_view label, const shell::SchemeRequest& request) {
  // Fail closed: only the app windows' own views are served, never a web tab nor a view the
  // shell cannot name.
  if (!app_windows::is_app_label(label)) return status(403);
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET") return status(405);

  std::string_view raw = uri_path(request.uri);
  while (raw.starts_with('/')) raw.remove_prefix(1);
  auto path = decode_path(raw);
  if (!path) return status(400);
  auto type = media_type(*path);
  if (!type) return status(403);

  auto vault = app.state().get<vault::VaultState>();
  if (!vault) return status(404);
  auto opened = app.state().get<opened::Opened>();
  auto placed = workspace::place(*vault, opened.get(), *path);
  if (!placed) return status(404);
  // Opened once below the base, and answered from that descriptor alone. Non-blocking, so that
  // a FIFO named like a media file cannot hold this thread.
  auto fd = workspace::open_resolved(placed->base, placed->rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return status(404);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return status(404);
  const auto size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);

  // Only values of visible characters count.
  auto visible = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = request.headers.find(std::string(name));
    if (it == request.headers.end() || !workspace::is_visible_header(it->second)) return std::nullopt;
    return it->second;
  };
  const std::optional<std::string_view> range =
      range_that_counts(visible("range"), visible("if-range"), validators_of(st, std::chrono::system_clock::now()));
  // A HEAD request without a range skips the cap, as no body is loaded for it. A GET without a
  // range for a file above kSchemeCap gets the first kSchemeCap bytes as a 206.
  const RangeAnswer chosen = head && !range ? RangeAnswer{} : answer_within(range, size, kSchemeCap);
  if (chosen.kind == RangeAnswer::Kind::Unsatisfiable) {
    auto response = status(416);
    response.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
    return response;
  }
  const bool whole = chosen.kind == RangeAnswer::Kind::Whole;
  const std::uint64_t first = whole ? 0 : chosen.first;
  const std::uint64_t last = whole ? (size == 0 ? 0 : size - 1) : chosen.last;
  // Positions 200 to 499 make 300 bytes. An empty file needs its own case, since last - first + 1
  // would give 1.
  const std::uint64_t length = size == 0 ? 0 : last - first + 1;

  shell::SchemeResponse response;
  response.status = whole ? 200 : 206;
  response.headers.emplace_back("content-type", std::string(*type));
  response.headers.emplace_back("accept-ranges", "bytes");
  response.headers.emplace_back("content-length", std::to_string(length));
  response.headers.emplace_back("x-content-type-options", "nosniff");
  if (!whole) {
    response.headers.emplace_back("content-range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                       std::to_string(size));
  }
  if (!head) {
    response.body.resize(static_cast<std::size_t>(length));
    // If the file shrank after fstat, the half-filled body and its headers are dropped for a 500,
    // so a content-length is never sent with bytes that were not read.
    if (!read_range(fd->get(), first, response.body)) return status(500);
  }
  return response;
}

} // namespace

std::optional<std::string_view> media_type(std::string_view path) {
  // The last dot decides: "a.b.MP4" is looked up as "mp4". A dot in a folder name does no harm, as
  // "x.mp4/y" yields "mp4/y", which matches no row.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) return std::nullopt;
  const std::string extension = base::ascii_lower(path.substr(dot + 1));
  for (const auto& row : kTypes) {
    if (row.extension == extension) return row.type;
  }
  return std::nullopt;
}

// Decodes once: "a%20b.mp4" becomes "a b.mp4", and "%2541" becomes "%41" and stays so. A "+" is
// kept as it is.
std::optional<std::string> decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;  // fewer than two bytes follow
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the finished text, because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

namespace {

// The range choice; `cap_open_end` false leaves a request without a last position uncapped.
RangeAnswer choose_range(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t cap,
                         bool cap_open_end) {
  constexpr std::string_view kUnit = "bytes=";
  std::string_view value;
  // `value` is assigned inside the condition and stays empty without a range. Another unit, such
  // as "items=0-5", does not count and is treated like no range at all.
  const bool counts = range && (value = base::trim(*range), value.size() > 5 && value.starts_with(kUnit));
  if (!counts) {
    // The bytes unit named, but not followed by "=" and a range set.
    if (range && value.starts_with(kUnit.substr(0, 5)) && (value.size() == 5 || value[5] == ' ' || value[5] == '\t')) {
      return unsatisfiable();
    }
    // With a size of 1000 and a cap of 300 this answers bytes 0 to 299.
    if (cap_open_end && size > cap) return part(0, cap - 1);
    return {};
  }
  std::string_view wanted = value.substr(kUnit.size());
  // Only the first range of a list is answered: "bytes=0-9,20-29" is read as "0-9".
  wanted = base::trim(wanted.substr(0, wanted.find(',')));
  const auto dash = wanted.find('-');
  // An empty file has no byte a range could name; returning here also keeps size - 1 below from
  // wrapping.
  if (dash == std::string_view::npos || size == 0) return unsatisfiable();
  const std::string_view before = wanted.substr(0, dash);
  const std::string_view after = wanted.substr(dash + 1);
  if (before.empty()) {
    const auto n = digits(after);
    if (!n || *n == 0) return unsatisfiable();
    // A suffix counts from the end: "bytes=-200" of 1000 bytes gives 800 to 999, and with a cap of
    // 100 it gives 900 to 999. The cap holds here for both callers. Taking the minimum with `size`
    // keeps the subtraction from going below zero.
    return part(size - std::min({*n, size, cap}), size - 1);
  }
  const auto first = digits(before);
  if (!first) return unsatisfiable();
  std::uint64_t last = size - 1;
  if (!after.empty()) {
    const auto written = digits(after);
    if (!written) return unsatisfiable();
    // An end past the file is pulled back: "bytes=200-4999" of 1000 bytes ends at 999.
    last = std::min(*written, size - 1);
  }
  // Refuses a start at or past the end of the file, and a reversed range such as "9-3".
  if (*first >= size || last < *first) return unsatisfiable();
  if (after.empty() && !cap_open_end) return part(*first, last);
  const std::uint64_t room = cap == 0 ? 0 : cap - 1;
  // The last position the cap allows: from 200 with a cap of 100, `room` is 99 and the part ends
  // at 299 at the latest. A start near the 64-bit maximum would wrap when `room` is added, so it
  // stops at the maximum.
  const std::uint64_t cap_last =
      *first > std::numeric_limits<std::uint64_t>::max() - room ? std::numeric_limits<std::uint64_t>::max() : *first + room;
  return part(*first, std::min(last, cap_last));
}

} // namespace

RangeAnswer answer_within(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t cap) {
  return choose_range(range, size, cap, true);
}

RangeAnswer answer_to_end(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t cap) {
  return choose_range(range, size, cap, false);
}

// The tag joins device, inode, size, modification time and change time, so a file replaced under
// the same name gets a new tag even if its size and modification time were kept.
Validators validators_of(const struct stat& file, std::chrono::system_clock::time_point now) {
  char tag[160];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx-%llx.%09ld-%llx.%09ld\"",
                static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino),
                static_cast<unsigned long long>(file.st_size), static_cast<unsigned long long>(file.st_mtim.tv_sec),
                static_cast<long>(file.st_mtim.tv_nsec), static_cast<unsigned long long>(file.st_ctim.tv_sec),
                static_cast<long>(file.st_ctim.tv_nsec));
  Validators out{tag, std::nullopt};
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The date has whole seconds only. A file modified in the current second could change again and
  // keep the same date text, so no date is given for it, nor for one from the future.
  if (file.st_mtim.tv_sec >= now_seconds) return out;
  // Spelled out because HTTP dates use English names, whatever the process locale.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = file.st_mtim.tv_sec;
  struct tm utc {};
  // The date's form has four digits for the year.
  if (!gmtime_r(&seconds, &utc) || utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999) return out;
  char date[64];
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday].data(), utc.tm_mday,
                kMonths[utc.tm_mon].data(), utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  out.last_modified = date;
  return out;
}

std::optional<std::string_view> range_that_counts(std::optional<std::string_view> range,
                                                  std::optional<std::string_view> if_range, const Validators& current) {
  // Without If-Range there is nothing to compare, and the range stands as given.
  if (!range || !if_range) return range;
  const std::string_view given = base::trim(*if_range);
  // An entity tag begins with a quote (a weak one with W/, which never matches); anything else is
  // a date, which matches only as the exact text of the current one.
  const bool same = given.starts_with('"') ? given == current.etag : given == current.last_modified;
  // None means the client's copy is out of date, so it gets an answer as if it had sent no range.
  // A date also fails when the file currently has none, since an empty optional equals no text.
  return same ? range : std::nullopt;
}

shell::SchemeResponse status(int code) {
  shell::SchemeResponse response;
  response.status = code;
  return response;
}

// Wraps the finished answer, so that refusals returned early carry the sandbox header as well.
shell::SchemeResponse respond(shell::AppHandle& app, std::string_view label, const shell::SchemeRequest& request) {
  return sandboxed(answer(app, label, request));
}

} // namespace lunso::media
