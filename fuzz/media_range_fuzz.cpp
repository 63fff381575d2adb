// A Range header value against a file size: "SIZE\0VALUE" (no NUL: no header at all), and after
// a second NUL an If-Range value. What is chosen lies inside the file and within the cap of the
// answer, for the relay's cap, the scheme's, and small ones; an If-Range value either keeps the
// Range or takes it away, and keeps it when it is the file's own entity tag. Streamed from the
// file, the choice is the same but for an open end, which reaches the end of the file.
#include <string>

#include "desktop/loopback/media_scheme.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;
using Kind = media::RangeAnswer::Kind;

void check(std::optional<std::string_view> range, std::uint64_t size, std::uint64_t cap) {
  const media::RangeAnswer a = media::answer_within(range, size, cap);
  switch (a.kind) {
    case Kind::Whole:
      require(size <= cap);
      break;
    case Kind::Part:
      require(a.first <= a.last && a.last < size);
      require(a.last - a.first < cap);
      break;
    case Kind::Unsatisfiable:
      require(range.has_value());
      break;
  }
  // Streamed from the file: the same choice, except that an open end is not capped.
  const media::RangeAnswer b = media::answer_to_end(range, size, cap);
  require((b.kind == Kind::Unsatisfiable) == (a.kind == Kind::Unsatisfiable));
  switch (b.kind) {
    case Kind::Whole:
      require(a.kind == Kind::Whole || (a.kind == Kind::Part && a.first == 0 && a.last == cap - 1 && size > cap));
      break;
    case Kind::Part:
      require(b.first <= b.last && b.last < size);
      require(a.kind == Kind::Part && b.first == a.first && b.last >= a.last);
      require(b.last == a.last || a.last - a.first == cap - 1);
      break;
    case Kind::Unsatisfiable:
      break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const auto nul = input.find('\0');
  const std::string_view size_text = input.substr(0, nul);
  std::optional<std::string_view> range;
  std::optional<std::string_view> if_range;
  if (nul != std::string_view::npos) {
    const std::string_view rest = input.substr(nul + 1);
    const auto second = rest.find('\0');
    range = rest.substr(0, second);
    if (second != std::string_view::npos) if_range = rest.substr(second + 1);
  }
  const std::uint64_t file_size = base::parse_decimal_u64(size_text).value_or(size_text.size());

  struct stat file {};
  file.st_size = static_cast<off_t>(file_size & 0x7fffffffffffffffull);
  file.st_mtim = {static_cast<time_t>(file_size % 4'000'000'000ull), static_cast<long>(file_size % 1'000'000'000ull)};
  const media::Validators current = media::validators_of(file, std::chrono::system_clock::now());
  const auto counted = media::range_that_counts(range, if_range, current);
  require(!counted || counted == range);
  if (if_range && base::trim(*if_range) == current.etag) require(counted == range);

  for (std::uint64_t cap : {media::kRelayCap, media::kSchemeCap, std::uint64_t{1}, std::uint64_t{7}}) {
    check(range, file_size, cap);
    check(counted, file_size, cap);
  }
  return 0;
}
