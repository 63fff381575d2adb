// Bookmarks without a display: reading places, checking them, the bookmark address, the event
// text, and the two commands over a fake tab host.
#include "desktop/web/bookmarks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "desktop/web/channel.h"
#include "desktop/web/web_commands.h"
#include "desktop/web/fake_tab_host.h"
#include "desktop/web/tabs.h"
#include "dispatch/headless_app.h"

using namespace lunso;
using namespace lunso::web;
using web::testing::FakeHost;
using web::testing::SentEvent;

namespace {

// JSON has no way to write these two values, so the checks that need them build a Spot directly
// instead of reading one.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The defaults stand for what a reader fills in when only y and ratio are given: empty texts, no
// heading, key false and no point. An expected value can thus be as short as spot(1, 0).
Spot spot(double y, double ratio, std::string quote = "", std::string title = "",
          std::optional<std::string> heading = std::nullopt, bool key = false, std::optional<Point> point = std::nullopt) {
  return Spot{y, ratio, std::move(quote), std::move(title), std::move(heading), key, point};
}

// The object form takes its keys in any order, while the array form goes by position: y, ratio,
// quote, title, heading, key, point. Both must give the same Spot. Only y and ratio are required;
// heading and point may also be null, but a null quote is refused.
TEST(SpotReader, TypedAndPositionalForms) {
  // Each field differs from its default, so a field that the reader dropped would show up in the
  // comparison.
  Spot full{12, 0.5, "q", "t", std::string("h"), true, Point{3, 4}};
  struct Case {
    std::string text;
    // None means that the text must be refused as a whole; there is no partly read place.
    std::optional<Spot> spot;
  } cases[] = {
      {R"({"y":12,"ratio":0.5,"quote":"q","title":"t","heading":"h","key":true,"point":{"x":3,"y":4}})", full},
      {R"( {"point":[3,4],"key":true,"heading":"h","title":"t","quote":"q","ratio":0.5,"y":12.0} )", full},
      {R"([12,0.5,"q","t","h",true,[3,4]])", full},
      {R"({"y":1,"ratio":0})", spot(1, 0, "", "", std::nullopt, false, std::nullopt)},
      {R"([1,0])", spot(1, 0, "", "", std::nullopt, false, std::nullopt)},
      {R"({"y":1,"ratio":0,"heading":null,"point":null})", spot(1, 0, "", "", std::nullopt, false, std::nullopt)},
      {R"({"y":-1e300,"ratio":2})", spot(-1e300, 2, "", "", std::nullopt, false, std::nullopt)},
      // Refused: shapes, keys, types, sizes.
      {R"([1])", std::nullopt},
      {R"([1,0,"q","t",null,false,null,8])", std::nullopt},
      {R"({"y":1})", std::nullopt},
      {R"({"ratio":1})", std::nullopt},
      {R"({"y":1,"ratio":0,"extra":1})", std::nullopt},
      {R"({"y":1,"ratio":0,"y":2})", std::nullopt},
      {R"({"y":"1","ratio":0})", std::nullopt},
      {R"({"y":1,"ratio":0,"quote":null})", std::nullopt},
      {R"({"y":1,"ratio":0,"key":1})", std::nullopt},
      {R"({"y":1,"ratio":0,"heading":5})", std::nullopt},
      {R"({"y":1,"ratio":0,"point":{"x":1}})", std::nullopt},
      {R"({"y":1,"ratio":0,"point":{"x":1,"y":2,"z":3}})", std::nullopt},
      {R"({"y":1,"ratio":0,"point":{"x":1,"y":2,"x":3}})", std::nullopt},
      {R"({"y":1,"ratio":0,"point":[1,2,3]})", std::nullopt},
      {R"({"y":1e400,"ratio":0})", std::nullopt},
      {R"({"y":1,"ratio":0} x)", std::nullopt},
      {R"({"y":1,"ratio":0,"quote":"\q"})", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
  };
  // Reading does not clamp: a y of -1e300 and a ratio of 2 come back as written, and the limits
  // are applied later by checked().
  for (const auto& c : cases) EXPECT_EQ(spot_from(std::string_view(c.text)), c.spot) << c.text;

  // Nesting: 128 levels are read (and refused only as a place), 129 refuse the text.
  auto nested = [](int depth) { return std::string(depth - 1, '[') + "[1,0]" + std::string(depth - 1, ']'); };
  // The inner "[1,0]" is a level of its own, so nested(128) is 127 brackets around it, 128 levels
  // in all.
  EXPECT_TRUE(base::parse_strict(nested(128)));
  EXPECT_FALSE(base::parse_strict(nested(129), base::JsonParseOptions{true, 128}));
  // Text that is too deep gives the same empty result as a wrong shape, so a caller of spot_from
  // cannot tell the two apart.
  EXPECT_EQ(spot_from(std::string_view(nested(129))), std::nullopt);
}

// The order matters at both ends. Trimming first keeps leading blanks from using up the 200
// characters, and trimming again removes a blank that the cut has exposed.
TEST(Clip, TrimCutTrim) {
  // These are 201 characters with the space as the 200th, so the cut removes just the "b" and the
  // space becomes the last character.
  const std::string long_text = std::string(199, 'a') + " b";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  plain  ", "plain"},
      {"\u00A0\u3000x\u2029", "x"},
      {long_text, std::string(199, 'a')},  // cut at 200 leaves a trailing space, trimmed again
      {std::string(250, 'z'), std::string(200, 'z')},
      {std::string(10, ' ') + std::string(200, 'k'), std::string(200, 'k')},
      {std::string(150, '\xC3') , std::string(150, '\xC3')},  // invalid bytes count one each
      {"\xC3\xA4" + std::string(300, 'x'), "\xC3\xA4" + std::string(199, 'x')},
      {"", ""},
  };
  // The limit counts characters, not bytes: the two-byte letter followed by 300 x keeps the letter
  // and 199 x, which is 201 bytes.
  for (const auto& c : cases) EXPECT_EQ(clip(c.in), c.out) << c.in;
}

// A y below 0 becomes 0, the ratio is held to 0..1 and the point's coordinates to 0..100000, so
// (-30, 1.7) gives (0, 1). An infinite or NaN y or ratio refuses the whole spot, even -infinity,
// which is not clamped to 0. In a point such a value costs only the point. A heading that is blank
// after trimming becomes none.
TEST(CheckedSpots, ClampedInOrder) {
  struct Case {
    Spot in;
    std::optional<Spot> out;
  } cases[] = {
      {spot(-30, 1.7), spot(0, 1)},
      {spot(-0.0, -0.0), spot(0, 0)},
      {spot(5.5, 0.25, " q ", " t ", std::string("  "), true, Point{-5, 250000}),
       spot(5.5, 0.25, "q", "t", std::nullopt, true, Point{0, 100000})},
      {spot(1, 0, "", "", std::string(" h "), false, Point{kNaN, 1}), spot(1, 0, "", "", std::string("h"), false, std::nullopt)},
      {spot(1, 0, "", "", std::nullopt, false, Point{1, kInf}), spot(1, 0)},
      {spot(kInf, 0), std::nullopt},
      {spot(1, kNaN), std::nullopt},
      {spot(-kInf, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = checked(c.in);
    // This has to be an ASSERT: the lines below dereference both optionals, and after a mismatch
    // one of them would be empty.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in.y << " " << c.in.ratio;
    if (!got) continue;
    EXPECT_EQ(*got, *c.out);
    // Since -0.0 == 0.0, the equality above cannot see a negative zero that was left in place;
    // only the sign bit shows it.
    EXPECT_FALSE(std::signbit(got->y));
    EXPECT_FALSE(std::signbit(got->ratio));
  }
}

// Comparing the dumped text, not the Json values, also pins the order of the keys and the way
// numbers are written, such as 1200.0 for 1200.
TEST(BookmarkEvents, WrittenInTheirKeyOrder) {
  // A missing heading is still written, as null, whereas a missing point leaves its key out
  // altogether.
  EXPECT_EQ(base::dump_json(bookmark_event("t1", spot(1200, 0.5, "q", "t", std::nullopt, false, std::nullopt))),
            R"({"id":"t1","y":1200.0,"ratio":0.5,"quote":"q","title":"t","heading":null,"key":false})");
  EXPECT_EQ(base::dump_json(bookmark_event("t1", spot(0.1, 1, "", "", std::string("H"), true, Point{3, 4.5}))),
            R"({"id":"t1","y":0.1,"ratio":1.0,"quote":"","title":"","heading":"H","key":true,"point":{"x":3.0,"y":4.5}})");
}

// An address yields a place only if the tab takes bookmarks, its page is a file: address, the
// address begins with this tab's prefix and the rest reads as a spot of permitted size. The result
// has been through checked() as well.
TEST(BookmarkAddresses, OnlyThisTabsSavedPage) {
  const std::string nonce = "n0nce";
  const std::string prefix = bookmark_prefix(nonce);
  const std::optional<std::string> saved = "file:///ws/page.html";
  // It decodes to {"y":-30,"ratio":1.7}, and the expected spot(0, 1) shows that the clamping is
  // part of bookmark_from.
  const std::string good = prefix + "%7B%22y%22%3A-30%2C%22ratio%22%3A1.7%7D";
  // A payload of exactly 8192 bytes: the JSON padded with spaces, which read around it.
  std::string padded = "[1,0]";
  // The JSON takes 5 bytes, so 8187 spaces are added.
  padded += std::string(kMaxBookmarkPayload - padded.size(), ' ');
  struct Case {
    bool takes;
    std::optional<std::string> page;
    std::string url;
    std::optional<Spot> spot;
  } cases[] = {
      {true, saved, good, spot(0, 1)},
      {true, saved, prefix + "[2,0.5]", spot(2, 0.5)},
      {true, saved, prefix + padded, spot(1, 0)},
      {true, saved, prefix + padded + " ", std::nullopt},  // 8193 bytes, though it would read
      {true, saved, prefix + "%5B1%2C0%2C%22%FF%22%5D", spot(1, 0, "\xEF\xBF\xBD")},
      {false, saved, good, std::nullopt},
      {true, std::nullopt, good, std::nullopt},
      {true, std::string("https://a.org/"), good, std::nullopt},
      {true, std::string("FILE:///ws/page.html"), good, std::nullopt},
      {true, saved, bookmark_prefix("other") + "[1,0]", std::nullopt},
      {true, saved, "https://BOOKMARK.lunso.invalid/n0nce/#[1,0]", std::nullopt},
      {true, saved, prefix + "%7B%22y%22%3A1%7D", std::nullopt},
      {true, saved, prefix + "[1e400,0]", std::nullopt},
      {true, saved, prefix, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bookmark_from(c.takes, c.page, nonce, c.url), c.spot) << c.url.substr(0, 80);
}

TEST(BookmarkAddresses, ThePageChannelSendsThePlaceToTheHostingWindow) {
  FakeHost host;
  host->add_window("win-2");
  // The page is a file: address, without which its bookmarks would be refused. The host knows the
  // tab by its id with "web-" in front.
  ASSERT_TRUE(open(*host, "win-2", "t1", "file:///ws/page.html", {0, 0, 10, 10}, Labels{"", std::nullopt, ""}));
  auto tab = host->tab("web-t1");
  ASSERT_TRUE(tab && tab->config.on_new_window);
  std::string source = tab->scripts.at(0).source;
  // The nonce is made when the tab is opened, so the test has to take it out of the script that
  // was installed in the tab.
  std::size_t at = source.find("'https://bookmark.lunso.invalid/' + \"");
  // Going on with npos would make the offsets below wrap around.
  ASSERT_NE(at, std::string::npos);
  // The marker searched for is 37 characters long, so at + 37 is the first character of the nonce,
  // which runs up to the next double quote.
  std::string nonce = source.substr(at + 37, source.find('"', at + 37) - (at + 37));
  host->clear_events();
  // One good place, one without its ratio and one with a foreign nonce; only the first may produce
  // an event.
  for (const std::string& url : {bookmark_prefix(nonce) + "[5,0.5]", bookmark_prefix(nonce) + "[5]",
                                 bookmark_prefix("forged") + "[5,0.5]"}) {
    tab->config.on_new_window(shell::NewWindowRequest{url, 1});
  }
  // The event goes to win-2, where the tab was opened, and not to "main", which the fake host has
  // as well.
  EXPECT_EQ(host->events(), (std::vector<SentEvent>{{"win-2", "web-bookmark",
                                                     bookmark_event("t1", spot(5, 0.5))}}));
  // The place goes to the app page, which takes the keys from the tab; refused ones move nothing.
  EXPECT_EQ(host->focused(), std::vector<std::string>{"win-2"});
}

// ---- The commands -----------------------------------------------------------------------------

class BookmarkCommands : public ::testing::Test {
 protected:
  // One tab shows a saved file and the other a web page, because capture depends on that
  // difference. EXPECT is used since gtest's ASSERT macros do not work in a constructor.
  BookmarkCommands() {
    host->add_window("win-2");
    EXPECT_TRUE(open(*host, "win-2", "saved", "file:///ws/page.html", {0, 0, 10, 10}, Labels{"", std::nullopt, ""}));
    EXPECT_TRUE(open(*host, "win-2", "live", "https://a.org/", {0, 0, 10, 10}, Labels{}));
    host->clear_events();
  }
  // Keep this above the harness: members are built in the order of declaration, and the harness's
  // callback reads the host.
  FakeHost host;
  dispatch::Harness harness{[this](dispatch::Dispatcher& d) {
    register_commands(d, [h = host.shared()](shell::AppHandle&) -> std::shared_ptr<TabHost> { return h; });
  }};
  // Commands registered without a way to find a tab host, for the case where there is none to ask.
  dispatch::Harness hostless{[](dispatch::Dispatcher& d) { register_commands(d, nullptr); }};

  // Folds both kinds of reply into one Json value, so that a test can compare an answer or a
  // rejection in the same way. A rejection becomes {"rejected": text}, the shape that rejected()
  // builds.
  Json call(std::string_view name, Json args, dispatch::Harness* on = nullptr) {
    auto reply = (on ? *on : harness).call(name, std::move(args), {}, "main");
    if (auto r = dispatch::rejection_of(reply)) return Json{{"rejected", *r}};
    return std::get<Json>(reply);
  }
  static Json rejected(std::string text) { return Json{{"rejected", std::move(text)}}; }
  // Sets the standing answer as JSON text, the form in which a script's value comes back. It
  // serves each later evaluation until it is replaced.
  void answer(Json value) { host->answer_evaluations(web::testing::answered(base::dump_json(value))); }
};

// The command itself answers null, and the place travels only in the event. It is checked on the
// way: y goes from -3 to 0 and " q " becomes "q".
TEST_F(BookmarkCommands, CaptureSendsTheCheckedPlaceToTheHostingWindowOnly) {
  answer(Json{{"y", -3}, {"ratio", 0.5}, {"quote", " q "}, {"title", "T"}, {"heading", nullptr}, {"key", false}});
  EXPECT_EQ(call("web_bookmark_capture", {{"id", "saved"}}), Json(nullptr));
  EXPECT_EQ(host->events(), (std::vector<SentEvent>{{"win-2", "web-bookmark",
                                                     bookmark_event("saved", spot(0, 0.5, "q", "T"))}}));
  // A place that arrives through the page channel moves the focus to the app page; a capture by
  // command must leave it alone.
  EXPECT_TRUE(host->focused().empty());
  // It ran in the program's own world, with the listener left out.
  std::string evaluated = host->evaluated().back();
  // The fake host records an evaluation as label|world|body.
  EXPECT_TRUE(evaluated.starts_with("web-saved|lunso|"));
  EXPECT_NE(evaluated.find("var LISTEN = false;"), std::string::npos);
  EXPECT_NE(evaluated.find("return window.__lunsoBookmark.capture(false);"), std::string::npos);
}

// The refusals come in stages. For the first two ids a null answer is standing, which would give
// noPlace if it were read, so badId and noPage show that the id and the tab are tested first. The
// live tab is refused although its answer is a good place.
TEST_F(BookmarkCommands, CaptureRefusals) {
  struct Case {
    std::string id;
    std::optional<Json> value;  // none: the script fails
    Json answer;
  } cases[] = {
      {"bad id", Json(nullptr), rejected("badId")},
      {"gone", Json(nullptr), rejected("noPage")},
      {"live", Json{{"y", 1}, {"ratio", 0}}, rejected("notSaved")},
      {"saved", std::nullopt, rejected("boom")},
      {"saved", Json(nullptr), rejected("noPlace")},
      {"saved", Json{{"y", 1}}, rejected("noPlace")},
      {"saved", Json{{"y", 1}, {"ratio", 0}, {"more", 1}}, rejected("noPlace")},
  };
  for (const auto& c : cases) {
    if (c.value) {
      answer(*c.value);
    } else {
      // The script's own error text is expected to come back unchanged as the rejection.
      host->answer_evaluations(shell::EvalOutcome(std::unexpected(std::string("boom"))));
    }
    EXPECT_EQ(call("web_bookmark_capture", {{"id", c.id}}), c.answer) << c.id;
  }
  EXPECT_TRUE(host->events().empty());
  // This id names an open tab, so the refusal can come only from the lack of a host.
  EXPECT_EQ(call("web_bookmark_capture", {{"id", "saved"}}, &hostless), rejected("noPage"));
}

// Unlike capture, scrolling works on a web page too and hands on y -5 and ratio 2.5 without
// clamping. Only the JSON value true counts as success; 1 and "true" answer false.
TEST_F(BookmarkCommands, ScrollSendsTheLocationUncheckedToAnyTab) {
  struct Case {
    Json value;
    bool answer;
  } cases[] = {{Json(true), true}, {Json(false), false}, {Json(1), false}, {Json("true"), false}, {Json(nullptr), false}};
  for (const auto& c : cases) {
    answer(c.value);
    EXPECT_EQ(call("web_bookmark_scroll", {{"id", "live"}, {"y", -5}, {"ratio", 2.5}, {"quote", "a \"b\""}}),
              Json(c.answer));
  }
  // The location goes into the script as JSON with its keys in alphabetical order, and the
  // escaping keeps a quote mark in the text from ending the string.
  EXPECT_NE(host->evaluated().back().find(R"(return window.__lunsoBookmark.scrollTo({"quote":"a \"b\"","ratio":2.5,"y":-5.0});)"),
            std::string::npos);
  host->answer_evaluations(shell::EvalOutcome(std::unexpected(std::string("timeout"))));
  EXPECT_EQ(call("web_bookmark_scroll", {{"id", "saved"}, {"y", 0}, {"ratio", 0}, {"quote", ""}}), rejected("timeout"));
  // The hyphen makes this id invalid, which is reported instead of the timeout that is still
  // standing.
  EXPECT_EQ(call("web_bookmark_scroll", {{"id", "x-y"}, {"y", 0}, {"ratio", 0}, {"quote", ""}}), rejected("badId"));
}

} // namespace
