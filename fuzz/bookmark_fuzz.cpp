// The payload of a bookmark address (percent-encoded JSON after the tab's prefix), and the same
// bytes as the JSON text of a place. A checked place has finite offsets within their ranges and
// clipped texts, and its event serializes.
#include <cmath>

#include "desktop/web/bookmarks.h"
#include "desktop/web/channel.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

constexpr std::string_view kNonce = "a1b2c3";

void check(const web::Spot& spot) {
  require(std::isfinite(spot.y) && spot.y >= 0);
  require(std::isfinite(spot.ratio) && spot.ratio >= 0 && spot.ratio <= 1);
  for (const std::string* text : {&spot.quote, &spot.title}) {
    require(base::count_chars(*text) <= 200 && base::trim(*text) == *text);
  }
  require(!spot.heading || (!spot.heading->empty() && base::count_chars(*spot.heading) <= 200));
  if (spot.point) {
    require(spot.point->x >= 0 && spot.point->x <= 100000 && spot.point->y >= 0 && spot.point->y <= 100000);
  }
  require(fuzz::dumps_strictly(web::bookmark_event("id", spot)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  static const std::optional<std::string> page = std::string("file:///home/u/page.html");
  const std::string url = web::bookmark_prefix(kNonce) + std::string(input);
  if (auto spot = web::bookmark_from(true, page, kNonce, url)) check(*spot);

  if (auto spot = web::spot_from(input)) {
    if (auto checked = web::checked(*spot)) check(*checked);
  }
  return 0;
}
