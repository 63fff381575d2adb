// The page channel: what a tab's new-window request says, read from its address. Reserved
// addresses count only with the tab's nonce, so a page cannot speak for the program's scripts.
#include "desktop/web/channel.h"

#include <gtest/gtest.h>

#include "desktop/web/fake_tab_host.h"

using namespace lunso;
using namespace lunso::web;
using web::testing::FakeHost;
using web::testing::SentEvent;

namespace {

const std::string kNonce = "0123456789abcdef0123456789abcdef";

TEST(AskedPassage, DecodedCutAndTrimmed) {
  const std::string ask = ask_prefix(kNonce);
  EXPECT_EQ(ask, "https://ask.lunso.invalid/" + kNonce + "/");
  const std::string a4000(4000, 'a');
  struct Case {
    std::string url;
    std::optional<std::string> passage;
  } cases[] = {
      {ask + "#hello%20world", "hello world"},
      {ask + "#%41", "A"},
      {ask + "#x%4", "x%4"},
      {ask + "#%zz", "%zz"},
      {ask + "#%", "%"},
      {ask + "#a+b", "a+b"},
      {ask + "#%C3%28", "\xEF\xBF\xBD("},  // invalid UTF-8 becomes U+FFFD
      {ask + "#%FF", "\xEF\xBF\xBD"},
      {ask + "#%20%20x%0A", "x"},
      {ask + "#" + a4000 + "b", a4000},         // 4001 characters: the first 4000
      {ask + "#" + std::string(3999, ' ') + "%C3%A4bc", "\xC3\xA4"},  // cut by characters, then trimmed
      {ask + "#", std::nullopt},
      {ask, std::nullopt},
      {ask + "#%20%09", std::nullopt},
      {"https://ask.lunso.invalid/#hello", std::nullopt},                 // no nonce
      {"https://ask.lunso.invalid/" + std::string(32, 'f') + "/#hello", std::nullopt},  // another's
      {"http://ask.lunso.invalid/" + kNonce + "/#hello", std::nullopt},
      {"https://ask.lunso.invalid", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asked(c.url, kNonce), c.passage) << c.url.substr(0, 80);
}

class Decision : public ::testing::Test {
 protected:
  FakeHost host;
  TabInfo tab{"t1", "web-t1", "win-1", "https://a.org/", false, kNonce, std::nullopt};
  std::uint64_t gestures = 0;

  // A request of a gesture of its own, unless one is given.
  std::vector<SentEvent> decide(const std::string& url, std::optional<std::uint64_t> gesture = std::nullopt) {
    host->clear_events();
    on_new_window(*host, tab, shell::NewWindowRequest{url, gesture ? gesture : ++gestures});
    return host->events();
  }
};

TEST_F(Decision, EachAddressAndWhatItReports) {
  const std::string focus = focus_prefix(kNonce);
  const std::string ask = ask_prefix(kNonce);
  const std::string bookmark = bookmark_prefix(kNonce);
  auto to_host = [](Json payload) { return std::vector<SentEvent>{{"win-1", "web-page", std::move(payload)}}; };
  const std::vector<SentEvent> none;
  struct Case {
    std::string url;
    std::vector<SentEvent> events;
  } cases[] = {
      {focus, to_host(focus_event("t1"))},
      {focus + "anything#else", to_host(focus_event("t1"))},
      {ask + "#a%20question", to_host(ask_event("t1", "a question"))},
      // With the nonce but nothing to ask, it is an ordinary web address.
      {ask + "#%20", to_host(new_window_event("t1", ask + "#%20"))},
      {ask, to_host(new_window_event("t1", ask))},
      // Bookmarks are not read here; never a new window either.
      {bookmark + "%7B%7D", none},
      {bookmark, none},
      // Reserved hosts without this tab's nonce: the page's own doing, dropped.
      {"https://focus.lunso.invalid/", none},
      {"https://focus.lunso.invalid/" + std::string(32, '0') + "/", none},
      {"https://ask.lunso.invalid/#hello", none},
      {"https://ask.lunso.invalid:444/" + kNonce + "/#hello", none},
      {"https://user@ask.lunso.invalid/" + kNonce + "/#hello", none},
      {"http://ask.lunso.invalid/" + kNonce + "/#hello", none},
      {"https://bookmark.lunso.invalid/#%7B%7D", none},
      {"https://FOCUS.lunso.invalid./x", none},
      // Everything else the web may open.
      {"https://b.org/page", to_host(new_window_event("t1", "https://b.org/page"))},
      {"http://ask.lunso.invalid.example.org/", to_host(new_window_event("t1", "http://ask.lunso.invalid.example.org/"))},
      {"blob:https://a.org/1", to_host(new_window_event("t1", "blob:https://a.org/1"))},
      {"about:blank", to_host(new_window_event("t1", "about:blank"))},
      {"about:srcdoc", to_host(new_window_event("t1", "about:srcdoc"))},
      {"mailto:a@b.org", none},
      {"javascript:alert(1)", none},
      {"file:///etc/passwd", none},
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.url), c.events) << c.url;
}

TEST_F(Decision, OneNewWindowPerGesture) {
  const std::string web = "https://b.org/";
  auto reported = [&](std::optional<std::uint64_t> gesture) {
    host->clear_events();
    on_new_window(*host, tab, shell::NewWindowRequest{web, gesture});
    return host->events().size();
  };
  struct Case {
    std::optional<std::uint64_t> gesture;
    std::size_t events;
  } cases[] = {
      {7, 1}, {7, 0}, {7, 0},  // a click that asks for many windows gets one
      {8, 1},                  // the next input may ask again
      {0, 1}, {0, 0},          // a gesture numbered 0 is a gesture all the same
      {std::nullopt, 0},       // no user asked for it
      {9, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.gesture), c.events) << (c.gesture ? *c.gesture : -1);
  // The program's own addresses are not new windows: a gesture's report does not use them up.
  EXPECT_EQ(decide(focus_prefix(kNonce), 10).size(), 1u);
  EXPECT_EQ(decide(ask_prefix(kNonce) + "#q", 10).size(), 1u);
  EXPECT_EQ(decide(web, 10).size(), 1u);
}

TEST_F(Decision, AnAskFocusesTheAppPageAFocusReportDoesNot) {
  decide(focus_prefix(kNonce));
  EXPECT_TRUE(host->focused().empty());
  decide(ask_prefix(kNonce) + "#q");
  EXPECT_EQ(host->focused(), std::vector<std::string>{"win-1"});
  decide("https://ask.lunso.invalid/#q");
  EXPECT_EQ(host->focused().size(), 1u);
}

} // namespace
