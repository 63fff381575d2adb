#pragma once
// Bookmarks in saved pages: places that the bookmark script reads from a page, checked here and
// handed to the interface as "web-bookmark" events. Nothing of a bookmark is stored on this side.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/web/tab_host.h"

namespace lunso::web {

inline constexpr std::string_view kBookmarkEvent = "web-bookmark";
inline constexpr std::size_t kMaxBookmarkPayload = 8192;

// A window point in CSS pixels.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A place in a page.
struct Spot {
  double y = 0;      // the document's scroll offset of the place
  double ratio = 0;  // the same as a fraction of the scrollable range
  std::string quote;
  std::string title;
  std::optional<std::string> heading;
  bool key = false;  // asked for in the page rather than by the interface
  std::optional<Point> point;
  friend bool operator==(const Spot&, const Spot&) = default;
};

// A place read from JSON: an object of the seven keys (no other, none twice, "y" and "ratio"
// required) or an array of 2 to 7 fields in order. Nothing for anything else.
std::optional<Spot> spot_from(const Json& value);
// The same from JSON text, nested at most 128 deep, with nothing but white space around it.
std::optional<Spot> spot_from(std::string_view text);

// Trimmed, cut to 200 characters, trimmed again.
std::string clip(std::string_view text);

// The place made safe to pass on; nothing when its offsets are not finite.
std::optional<Spot> checked(Spot spot);

// The checked place a bookmark address of the tab with `nonce` carries; nothing unless the tab
// takes bookmarks and shows a file: page.
std::optional<Spot> bookmark_from(bool takes_bookmarks, const std::optional<std::string>& page_url,
                                  std::string_view nonce, std::string_view url);

// The "web-bookmark" payload: "id" then the place's fields, "heading" always, "point" when present.
Json bookmark_event(std::string_view id, const Spot& spot);

// Runs the bookmark script, without its keyboard listener, and then `expression` in the tab's
// own script world; answers the expression's value.
std::expected<Json, std::string> with_bookmarks(TabHost& host, std::string_view label, std::string_view expression);

} // namespace lunso::web
