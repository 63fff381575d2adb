// A Range header value against a file size: "SIZE\0VALUE" (no NUL: no header at all). What is
// chosen lies inside the file and within the cap of the answer, for the relay's cap, the
// scheme's, and small ones.
#include <string>

#include "desktop/media.h"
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const auto nul = input.find('\0');
  const std::string_view size_text = input.substr(0, nul);
  std::optional<std::string_view> range;
  if (nul != std::string_view::npos) range = input.substr(nul + 1);
  const std::uint64_t file_size = base::parse_decimal_u64(size_text).value_or(size_text.size());
  for (std::uint64_t cap : {media::kRelayCap, media::kSchemeCap, std::uint64_t{1}, std::uint64_t{7}}) {
    check(range, file_size, cap);
  }
  return 0;
}
