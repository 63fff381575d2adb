/*
 * Turns the address or JSON that a page script produces into a Spot, and a Spot into an event for
 * the interface. bookmark_from handles addresses: it checks the tab, the page and the nonce
 * prefix, decodes the payload, parses it with spot_from and passes the result through checked.
 * spot_from tests only shape and types; ranges and lengths are settled in checked, so a Spot
 * straight from spot_from can still hold negative offsets or long texts. with_bookmarks goes the
 * other way, running the script in the tab and returning the value of an expression.
 */
#include "desktop/web/bookmarks.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "desktop/web/channel.h"
#include "desktop/web/eval.h"
#include "desktop/web/scripts.h"
#include "desktop/workspace/resolve.h"

namespace lunso::web {

namespace {

constexpr std::size_t kMaxClip = 200;
constexpr double kMaxPoint = 100000;
constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kFields = 7;

bool number(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

std::optional<Point> point_from(const Json& v) {
  Point p;
  if (v.is_array()) {
    if (v.size() != 2 || !number(v[0], p.x) || !number(v[1], p.y)) return std::nullopt;
    return p;
  }
  // Exactly two members, one named x and one named y, leave no room for an unknown key.
  if (!v.is_object() || v.size() != 2 || !v.contains("x") || !v.contains("y")) return std::nullopt;
  if (!number(v["x"], p.x) || !number(v["y"], p.y)) return std::nullopt;
  return p;
}

// Reads field `index` (in declared order) of a place from `v`; false when its type is wrong.
bool field(Spot& spot, std::size_t index, const Json& v) {
  // The indexes are array positions and also places in kKeys, through which object keys are looked
  // up; the two must change together.
  switch (index) {
    case 0: return number(v, spot.y);
    case 1: return number(v, spot.ratio);
    case 2:
    case 3:
      if (!v.is_string()) return false;
      (index == 2 ? spot.quote : spot.title) = v.get<std::string>();
      return true;
    case 4:
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      spot.heading = v.get<std::string>();
      return true;
    case 5:
      if (!v.is_boolean()) return false;
      spot.key = v.get<bool>();
      return true;
    case 6:
      if (v.is_null()) return true;
      spot.point = point_from(v);
      return spot.point.has_value();
  }
  return false;
}

constexpr std::string_view kKeys[kFields] = {"y", "ratio", "quote", "title", "heading", "key", "point"};

// NaN fails the first test and gives 0 too. With a limit of 1, -3 gives 0, 0.4 stays and 7 gives
// 1.
double clamped(double v, double most) {
  // Also turns -0 into 0.
  if (!(v > 0)) return 0;
  return std::min(v, most);
}

} // namespace

std::optional<Spot> spot_from(const Json& value) {
  Spot spot;
  if (value.is_array()) {
    // The lower bound makes y and ratio required here too; [120, 0.5] is an array of the shortest
    // accepted length.
    if (value.size() < 2 || value.size() > kFields) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!field(spot, i, value[i])) return std::nullopt;
    }
    return spot;
  }
  if (!value.is_object() || !value.contains("y") || !value.contains("ratio")) return std::nullopt;
  for (const auto& [key, v] : value.items()) {
    auto at = std::find(std::begin(kKeys), std::end(kKeys), key);
    if (at == std::end(kKeys) || !field(spot, static_cast<std::size_t>(at - std::begin(kKeys)), v)) return std::nullopt;
  }
  return spot;
}

std::optional<Spot> spot_from(std::string_view text) {
  auto value = base::parse_strict(text, base::JsonParseOptions{true, kMaxDepth});
  if (!value) return std::nullopt;
  return spot_from(*value);
}

std::string clip(std::string_view text) {
  // The first trim keeps leading white space from using up the limit; the second removes space
  // that the cut leaves at the end.
  return std::string(base::trim(base::take_chars(base::trim(text), kMaxClip)));
}

std::optional<Spot> checked(Spot spot) {
  // Tested before the clamping below, which would turn a NaN offset into a plausible 0. A point
  // that is not finite costs only the point, not the place.
  if (!std::isfinite(spot.y) || !std::isfinite(spot.ratio)) return std::nullopt;
  if (spot.heading) {
    spot.heading = clip(*spot.heading);
    if (spot.heading->empty()) spot.heading.reset();
  }
  if (spot.point) {
    if (std::isfinite(spot.point->x) && std::isfinite(spot.point->y)) {
      spot.point = Point{clamped(spot.point->x, kMaxPoint), clamped(spot.point->y, kMaxPoint)};
    } else {
      spot.point.reset();
    }
  }
  spot.quote = clip(spot.quote);
  spot.title = clip(spot.title);
  spot.y = spot.y > 0 ? spot.y : 0;
  spot.ratio = clamped(spot.ratio, 1);
  return spot;
}

std::optional<Spot> bookmark_from(bool takes_bookmarks, const std::optional<std::string>& page_url,
                                  std::string_view nonce, std::string_view url) {
  if (!takes_bookmarks || !page_url || !page_url->starts_with("file:")) return std::nullopt;
  const std::string prefix = bookmark_prefix(nonce);
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view payload = url.substr(prefix.size());
  // The limit applies to the encoded text, before any decoding or parsing is spent on it.
  if (payload.size() > kMaxBookmarkPayload) return std::nullopt;
  // The decoded text lives until the end of this statement, which is long enough because the Spot
  // owns its strings.
  auto spot = spot_from(std::string_view(workspace::percent_decode(payload)));
  if (!spot) return std::nullopt;
  return checked(std::move(*spot));
}

Json bookmark_event(std::string_view id, const Spot& spot) {
  Json out = Json::object();
  out["id"] = id;
  out["y"] = spot.y;
  out["ratio"] = spot.ratio;
  out["quote"] = spot.quote;
  out["title"] = spot.title;
  out["heading"] = spot.heading ? Json(*spot.heading) : Json(nullptr);
  out["key"] = spot.key;
  if (spot.point) out["point"] = Json{{"x", spot.point->x}, {"y", spot.point->y}};
  return out;
}

std::expected<Json, std::string> with_bookmarks(TabHost& host, std::string_view label, std::string_view expression) {
  // No listener, and no nonce: a place read this way is answered, never handed over by address.
  std::string text = fill_in(bookmark_script(), Fills{{"__LISTEN__", "false"}, {"__NONCE__", quoted("")}});
  // The arrow function keeps names the script declares local to this call. The expression is
  // pasted in as code, so it must be a single expression, not statements.
  std::string script = "(() => {\n" + text + ";\nreturn " + std::string(expression) + ";\n})()";
  return webview_eval(host, label, script, World::Lunso);
}

} // namespace lunso::web
