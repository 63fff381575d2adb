// App windows without a display: labels, routes and pages, the claim of a page, the window
// logic over a fake set of windows, the close protocol with a hand-driven timer, and the six
// commands as a page calls them.
#include "desktop/windows/app_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "dispatch/headless_app.h"

using namespace lunso;
using namespace lunso::app_windows;
using Json = shell::Json;

namespace {

// ---- A fake set of windows ------------------------------------------------------------------

struct Placement {
  // Each query can fail on its own, so a test case can make one of the four answers unknown and
  // leave the rest good. The defaults describe a plain window at 100,80 with scale 1, whose
  // cascaded neighbour lands at 132,112.
  std::expected<bool, std::string> maximized = false;
  std::expected<bool, std::string> fullscreen = false;
  std::expected<shell::PhysicalPosition, std::string> position = shell::PhysicalPosition{100, 80};
  std::expected<double, std::string> scale = 1.0;
};

// Keeps windows in a set and writes the calls that change something to a log, in order, so a test
// can compare whole sequences. Queries and timer requests leave no log line. Public methods may be
// called from any thread because shared fields are touched under m_mutex, which is not recursive:
// a method that holds it must not call note() or placement().
class FakeOps final : public WindowOps {
 public:
  // The main window exists from the start, so it can act as the opener without further set-up.
  FakeOps() { m_windows.insert("main"); }

  // --- set-up and inspection (any thread)
  void set_definition(std::optional<config::WindowConfig> d) {
    std::lock_guard l(m_mutex);
    m_definition = std::move(d);
  }
  void add_window(const std::string& label) { std::lock_guard l(m_mutex); m_windows.insert(label); }
  void remove_window(const std::string& label) { std::lock_guard l(m_mutex); m_windows.erase(label); }
  // Web views are kept apart from windows: labels() reports them, while exists() does not know
  // them.
  void add_webview(const std::string& label) { std::lock_guard l(m_mutex); m_webviews.push_back(label); }
  void fail_builds(std::string error) { std::lock_guard l(m_mutex); m_build_error = std::move(error); }
  void place(const std::string& label, Placement p) { std::lock_guard l(m_mutex); m_placement[label] = std::move(p); }
  void refuse_timers() { std::lock_guard l(m_mutex); m_refuse_timers = true; }
  std::vector<std::string> log() const { std::lock_guard l(m_mutex); return m_log; }
  void clear_log() { std::lock_guard l(m_mutex); m_log.clear(); }
  std::vector<config::WindowConfig> built() const { std::lock_guard l(m_mutex); return m_built; }
  std::size_t timers() const { std::lock_guard l(m_mutex); return m_timers.size(); }
  // Fires the oldest pending timer, as the main loop would once its delay has passed.
  void fire_next_timer() {
    // The callback is moved out and called after the lock is released. It may call destroy() or
    // another method that takes m_mutex, which would deadlock if the lock were still held here.
    std::function<void()> fn;
    {
      std::lock_guard l(m_mutex);
      ASSERT_FALSE(m_timers.empty());
      // Checking the delay here means that each test that fires a timer also proves the close
      // protocol asked for exactly kCloseWait.
      EXPECT_EQ(m_timers.front().first, kCloseWait);
      fn = std::move(m_timers.front().second);
      // The entry goes before the callback runs, so a callback that asks for a new timer finds a
      // consistent list and the next call fires the next oldest one.
      m_timers.erase(m_timers.begin());
    }
    fn();
  }

  // --- WindowOps
  std::optional<config::WindowConfig> main_definition() const override {
    std::lock_guard l(m_mutex);
    return m_definition;
  }
  bool exists(std::string_view label) const override {
    std::lock_guard l(m_mutex);
    return m_windows.contains(std::string(label));
  }
  std::vector<std::string> labels() const override {
    std::lock_guard l(m_mutex);
    std::vector<std::string> out;
    for (const auto& w : m_windows) {
      out.push_back(w);
      out.push_back(w);  // its own web view bears its label
    }
    out.insert(out.end(), m_webviews.begin(), m_webviews.end());
    return out;
  }
  void bring_forward(std::string_view label) override { note("forward " + std::string(label)); }
  void destroy(std::string_view label) override {
    // note() takes the lock itself, so it has to run before the guard below. The line is logged
    // even when no such window exists, which lets a test see a needless destroy.
    note("destroy " + std::string(label));
    std::lock_guard l(m_mutex);
    m_windows.erase(std::string(label));
  }
  void set_outer_position(std::string_view label, shell::PhysicalPosition p) override {
    note("move " + std::string(label) + " " + std::to_string(p.x) + "," + std::to_string(p.y));
  }
  std::expected<bool, std::string> is_maximized(std::string_view label) const override {
    return placement(label).maximized;
  }
  std::expected<bool, std::string> is_fullscreen(std::string_view label) const override {
    return placement(label).fullscreen;
  }
  std::expected<shell::PhysicalPosition, std::string> outer_position(std::string_view label) const override {
    return placement(label).position;
  }
  std::expected<double, std::string> scale_factor(std::string_view label) const override {
    return placement(label).scale;
  }
  std::expected<void, std::string> build(const config::WindowConfig& definition) override {
    std::lock_guard l(m_mutex);
    // Logged before the error check, so that a refused build still shows in the log. It is pushed
    // directly because the mutex is already held and note() would lock it again.
    m_log.push_back("build " + definition.label + " " + definition.url.value);
    // A refused build leaves both m_built and the set of windows as they were.
    if (m_build_error) return std::unexpected(*m_build_error);
    m_built.push_back(definition);
    m_windows.insert(definition.label);
    return {};
  }
  void wire(std::string_view label) override { note("wire " + std::string(label)); }
  void show(std::string_view label) override { note("show " + std::string(label)); }
  bool after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard l(m_mutex);
    // A refusal drops the callback, so it never runs.
    if (m_refuse_timers) return false;
    // Nothing waits for the delay: it is stored for the check in fire_next_timer(), and the
    // callback runs when a test asks for it.
    m_timers.emplace_back(delay, std::move(fn));
    return true;
  }

 private:
  void note(std::string line) {
    std::lock_guard l(m_mutex);
    m_log.push_back(std::move(line));
  }
  Placement placement(std::string_view label) const {
    std::lock_guard l(m_mutex);
    // A label outside the set fails all four queries, even if place() was called for it earlier.
    // This is how an opener that has closed meanwhile looks to the code under test.
    if (!m_windows.contains(std::string(label))) {
      const auto gone = std::unexpected(std::string("gone"));
      return Placement{gone, gone, gone, gone};
    }
    auto it = m_placement.find(std::string(label));
    return it == m_placement.end() ? Placement{} : it->second;
  }

  // Mutable because the const queries have to lock it too.
  mutable std::mutex m_mutex;
  // Starts as the first window of the real configuration, so the tests compare copies with what
  // the application ships. An empty value stands for a configuration without a main window.
  std::optional<config::WindowConfig> m_definition = config::make_app_config().windows.front();
  std::set<std::string> m_windows;
  std::vector<std::string> m_webviews;
  std::map<std::string, Placement> m_placement;
  std::optional<std::string> m_build_error;
  std::vector<config::WindowConfig> m_built;
  std::vector<std::string> m_log;
  bool m_refuse_timers = false;
  // Kept in the order of the requests, oldest at the front, so tests can tell the timer of a first
  // close request from that of a second.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> m_timers;
};

using Log = std::vector<std::string>;

// ---- Labels, routes and pages ----------------------------------------------------------------

TEST(AppWindowLabels, OnlyMainAndWinFollowedByDigits) {
  // An extra label is "win-" followed by one or more ASCII digits, and an app label is one of
  // those or exactly "main". So "main" is the one case here where the two answers differ.
  struct Case {
    std::string label;
    bool app;
    bool extra;
  };
  // Leading zeros are accepted, while spaces, other letter case and digits outside ASCII are not.
  // The last label is built with an explicit length of 6: without it the string would end at the
  // NUL and become the valid "win-1".
  const Case cases[] = {
      {"main", true, false},      {"win-1", true, true},     {"win-0", true, true},
      {"win-10", true, true},     {"win-007", true, true},   {"win-", false, false},
      {"win-1a", false, false},   {"Win-1", false, false},   {"main2", false, false},
      {"Main", false, false},     {"", false, false},        {"web-1", false, false},
      {" main", false, false},    {"win--1", false, false},  {"win-1 ", false, false},
      {"win-\xEF\xBC\x91", false, false},  // a full-width digit one
      {std::string("win-1\0", 6), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_label(c.label), c.app) << c.label;
    EXPECT_EQ(is_extra_label(c.label), c.extra) << c.label;
  }
}

// A valid route starts with a single slash, is UTF-8, holds no backslash or control character, and
// is at most 4096 bytes long.
TEST(AppWindowRoutes, ValidRoutes) {
  struct Case {
    std::string route;
    bool valid;
  };
  // The no-break space case is written as two literals because a hex escape takes as many hex
  // digits as follow, and the letter b would be read as part of it. The length cases count the
  // leading slash: 1 + 4095 = 4096 bytes passes, and 1 + 4093 + 2 for the two-byte letter also
  // passes.
  const Case cases[] = {
      {"/", true},
      {"/node/abc", true},
      {"/a//b", true},  // only a leading "//" would read as another host
      {"/search?q=a%20b#top", true},
      {"/caf\xC3\xA9", true},
      {"/a\xC2\xA0" "b", true},  // U+00A0 is no control character
      {"", false},
      {"node/abc", false},
      {"//x", false},
      {"/a\\b", false},
      {"/a\tb", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
      {"/a\x7f", false},
      {"/a\xC2\x80", false},  // U+0080
      {"/a\xC2\x85", false},  // U+0085
      {"/a\xC2\x9F", false},  // U+009F
      {"/a\xFF", false},      // not UTF-8
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"/" + std::string(4093, 'a') + "\xC3\xA9", true},   // 4096 bytes, fewer characters
      {"/" + std::string(4094, 'a') + "\xC3\xA9", false},  // 4097 bytes
  };
  // The message is cut to 40 bytes so that a failing long route does not flood the output.
  for (const auto& c : cases) EXPECT_EQ(valid_route(c.route), c.valid) << c.route.substr(0, 40);
}

TEST(AppWindowRoutes, PageOfARoute) {
  struct Case {
    std::string route;
    std::optional<std::string> page;
  };
  // The query and fragment are cut off at whichever of "?" or "#" comes first, then exactly one
  // non-empty segment must follow "/node/". So "/node/a#b?c" gives "a", and the slashes inside
  // "?next=/node/def" do not count as further segments.
  const Case cases[] = {
      {"/node/abc", "abc"},
      {"/node/abc?x=1", "abc"},
      {"/node/abc#part", "abc"},
      {"/node/abc?next=/node/def", "abc"},
      {"/node/a#b?c", "a"},
      {"/node/", std::nullopt},
      {"/node/?x", std::nullopt},
      {"/node", std::nullopt},
      {"/node/a/b", std::nullopt},
      {"/node/abc/", std::nullopt},
      {"/nodes/abc", std::nullopt},
      {"/Node/abc", std::nullopt},
      {"/x/node/abc", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_of(c.route), c.page) << c.route;
}

// claim() looks for a window that already shows the page of the route. If it finds one it answers
// that label, otherwise it records the route under the label of the caller and answers nothing.
TEST(AppWindowRoutes, ClaimAnswersTheSmallestLabelShowingThePage) {
  Routes routes{{"win-2", "/node/abc"}, {"win-10", "/node/abc?x=1"}, {"win-3", "/node/def"}};
  // win-10 sorts before win-2 byte by byte.
  EXPECT_EQ(claim(routes, "/node/abc#y", "win-11"), "win-10");
  // A claim answered by another window must leave no entry for the caller, or a window that is
  // never built would seem to show the page.
  EXPECT_FALSE(routes.contains("win-11"));

  routes["main"] = "/node/abc";
  EXPECT_EQ(claim(routes, "/node/abc", "win-12"), "main");
  // The labels come back in byte order, without win-3, which shows another page. The query on
  // win-10's route does not matter because pages are compared, not routes.
  EXPECT_EQ(showing(routes, "abc"), (std::vector<std::string>{"main", "win-10", "win-2"}));

  // Pages compare byte for byte.
  EXPECT_EQ(claim(routes, "/node/ABC", "win-13"), std::nullopt);
  // The unmatched claim has recorded the route at once, so the next claim of that page would find
  // win-13.
  EXPECT_EQ(routes.at("win-13"), "/node/ABC");

  // A route that names no page is never matched, even when another window shows the same route.
  routes["win-4"] = "/settings";
  EXPECT_EQ(claim(routes, "/settings", "win-14"), std::nullopt);
  EXPECT_EQ(routes.at("win-14"), "/settings");

  // Recording replaces the label's entry.
  EXPECT_EQ(claim(routes, "/other", "win-14"), std::nullopt);
  EXPECT_EQ(routes.at("win-14"), "/other");
}

// Close requests are numbered from 1 for each label separately. A waiting timer can then tell
// whether its request is still the latest, and erasing the label starts the count again.
TEST(AppWindowRoutes, NextCloseCountsPerLabel) {
  Closes closes;
  EXPECT_EQ(next_close(closes, "win-1"), 1u);
  EXPECT_EQ(next_close(closes, "win-1"), 2u);
  EXPECT_EQ(next_close(closes, "win-2"), 1u);
  closes.erase("win-1");
  EXPECT_EQ(next_close(closes, "win-1"), 1u);
}

// ---- Geometry --------------------------------------------------------------------------------

TEST(AppWindowGeometry, CascadeOffset) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::int32_t> cases[] = {
      {1.0, 32},     {1.25, 40},   {1.5, 48},   {2.0, 64},   {0.99, 31},   {-1.0, -32},
      {-0.99, -31},  {0.0, 0},     {std::nan(""), 0},        {inf, std::numeric_limits<std::int32_t>::max()},
      {-inf, std::numeric_limits<std::int32_t>::min()},      {1e300, std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& [scale, offset] : cases) EXPECT_EQ(cascade_offset(scale), offset) << scale;
}

// The usable area is the work area less 76 in width and 62 in height, and no value means the
// window already fits. In the first case 1920 - 76 = 1844 leaves the width of 1632 alone, while
// 1048 - 62 = 986 cuts the height from 1020. Each side shrinks by itself, without keeping the
// proportions, and a negative result becomes 0.
TEST(AppWindowGeometry, FitIntoTheWorkAreaLessTheMargins) {
  using S = shell::PhysicalSize;
  struct Case {
    S inner;
    S area;
    std::optional<S> fitted;
  };
  const Case cases[] = {
      {{1632, 1020}, {1920, 1048}, S{1632, 986}},
      {{1200, 800}, {1920, 1048}, std::nullopt},
      {{1632, 1020}, {1632 + 76, 1020 + 62}, std::nullopt},
      {{1632, 1020}, {1632 + 75, 1020 + 62}, S{1631, 1020}},
      {{1632, 1020}, {1632 + 76, 1020 + 61}, S{1632, 1019}},
      {{3000, 500}, {1920, 1080}, S{1844, 500}},
      {{800, 600}, {70, 60}, S{0, 0}},  // a work area smaller than the margin
      {{800, 600}, {76, 62}, S{0, 0}},
  };
  for (const auto& c : cases) {
    auto fitted = fit_inner_size(c.inner, c.area);
    // This has to stop the test on a mismatch, because the comparison below reads both optionals.
    ASSERT_EQ(fitted.has_value(), c.fitted.has_value()) << c.inner.width << "x" << c.inner.height;
    if (fitted) {
      EXPECT_EQ(*fitted, *c.fitted);
    }
  }
}

// ---- Opening windows ------------------------------------------------------------------------

TEST(OpenAppWindow, NumbersWindowsAndCopiesTheMainDefinition) {
  AppWindows windows;
  FakeOps ops;
  EXPECT_EQ(open_app_window(windows, ops, "main", "/a"), "win-1");
  // A route that names no page always opens another window.
  EXPECT_EQ(open_app_window(windows, ops, "main", "/a"), "win-2");
  // The number comes from the count shared by all openers, not from the label of the window that
  // asks.
  EXPECT_EQ(open_app_window(windows, ops, "win-1", "/"), "win-3");

  auto built = ops.built();
  ASSERT_EQ(built.size(), 3u);
  const config::WindowConfig main = config::make_app_config().windows.front();
  EXPECT_EQ(built[0].label, "win-1");
  EXPECT_EQ(built[0].url.kind, config::WindowUrl::Kind::App);
  // The address handed to the build is the route without its leading slash, while route_of() below
  // keeps the route as it was given.
  EXPECT_EQ(built[0].url.value, "a");
  EXPECT_EQ(built[2].url.value, "");  // the interface's root
  // Apart from the label and the address, the new window takes its settings from the main
  // definition. These four fields are samples of that.
  EXPECT_EQ(built[0].width, main.width);
  EXPECT_EQ(built[0].min_height, main.min_height);
  EXPECT_EQ(built[0].background_color, main.background_color);
  EXPECT_EQ(built[0].title, main.title);
  EXPECT_EQ(windows.route_of("win-1"), "/a");
  EXPECT_EQ(windows.route_of("win-3"), "/");

  // Built, wired, placed below and right of its opener, then shown.
  Log log = ops.log();
  // The first four lines belong to win-1. Its opener stands at 100,80 with scale 1, so it moves to
  // 100 + 32 and 80 + 32.
  EXPECT_EQ(Log(log.begin(), log.begin() + 4),
            (Log{"build win-1 a", "wire win-1", "move win-1 132,112", "show win-1"}));
}

TEST(OpenAppWindow, BringsForwardTheWindowThatShowsThePage) {
  AppWindows windows;
  FakeOps ops;
  windows.record_route("main", "/node/abc");
  // The asking window may itself be the one that shows the page, and it is then answered like any
  // other.
  EXPECT_EQ(open_app_window(windows, ops, "main", "/node/abc?x=1"), "main");
  EXPECT_EQ(ops.log(), (Log{"forward main"}));
  EXPECT_TRUE(ops.built().empty());
  // The number 1 was used up.
  EXPECT_EQ(open_app_window(windows, ops, "main", "/b"), "win-2");

  // A window that claimed the page but does not exist (yet) answers without being brought forward.
  windows.record_route("win-7", "/node/def");
  ops.clear_log();
  EXPECT_EQ(open_app_window(windows, ops, "main", "/node/def"), "win-7");
  EXPECT_TRUE(ops.log().empty());
}

TEST(OpenAppWindow, ASecondOpenOfTheSamePageWhileBuildingAnswersTheFirstWindow) {
  AppWindows windows;
  FakeOps ops;
  EXPECT_EQ(open_app_window(windows, ops, "main", "/node/abc"), "win-1");
  // The route recorded by the first call already answers this one, so no second build starts.
  EXPECT_EQ(open_app_window(windows, ops, "main", "/node/abc"), "win-1");
  EXPECT_EQ(ops.built().size(), 1u);
}

TEST(OpenAppWindow, Refusals) {
  AppWindows windows;
  FakeOps ops;
  for (std::string route : {"", "node/abc", "//x", "/a\\b", "/a\tb"}) {
    // Routes are checked before anything else happens, so a bad one reaches neither the count nor
    // the build.
    EXPECT_EQ(open_app_window(windows, ops, "main", route), std::unexpected(std::string(kBadRoute))) << route;
  }
  ops.set_definition(std::nullopt);
  EXPECT_EQ(open_app_window(windows, ops, "main", "/a"), std::unexpected(std::string(kNoConfig)));
  // Neither refusal used up a number.
  ops.set_definition(config::make_app_config().windows.front());
  EXPECT_EQ(open_app_window(windows, ops, "main", "/a"), "win-1");
}

TEST(OpenAppWindow, AFailedBuildForgetsTheRouteAndKeepsTheNumberUsed) {
  AppWindows windows;
  FakeOps ops;
  ops.fail_builds("the toolkit refused");
  EXPECT_EQ(open_app_window(windows, ops, "main", "/node/abc"), std::unexpected(std::string("the toolkit refused")));
  // The route was recorded before the build, so it has to be taken back when the build fails. Left
  // in place, it would answer later opens of this page with a window that does not exist.
  EXPECT_EQ(windows.route_of("win-1"), std::nullopt);
  EXPECT_EQ(ops.log(), (Log{"build win-1 node/abc"}));
  // The page is free again, and the next window gets the next number.
  FakeOps working;
  // The second fake shares the same AppWindows, so the count goes on from there and win-1 is not
  // given out again.
  EXPECT_EQ(open_app_window(windows, working, "main", "/node/abc"), "win-2");
}

TEST(OpenAppWindow, CascadeFromTheOpener) {
  struct Case {
    std::string name;
    Placement opener;
    std::optional<std::string> move;
  };
  // At scale 2 the offset is 64, so 100,80 becomes 164,144. At the edge 2147483600 + 64 would pass
  // the largest 32-bit value, so x stops at 2147483647 while y moves normally. A maximized or
  // fullscreen opener gives no useful corner to cascade from, and one unknown answer is enough to
  // skip the move.
  const Case cases[] = {
      {"normal", Placement{false, false, shell::PhysicalPosition{100, 80}, 2.0}, "move win-1 164,144"},
      {"scale 1.5", Placement{false, false, shell::PhysicalPosition{0, 0}, 1.5}, "move win-1 48,48"},
      {"negative", Placement{false, false, shell::PhysicalPosition{-500, -20}, 1.0}, "move win-1 -468,12"},
      {"at the edge", Placement{false, false, shell::PhysicalPosition{2147483600, 0}, 2.0}, "move win-1 2147483647,64"},
      {"maximized", Placement{true, false, shell::PhysicalPosition{100, 80}, 1.0}, std::nullopt},
      {"fullscreen", Placement{false, true, shell::PhysicalPosition{100, 80}, 1.0}, std::nullopt},
      {"state unknown", Placement{std::unexpected("x"), false, shell::PhysicalPosition{}, 1.0}, std::nullopt},
      {"position unknown", Placement{false, false, std::unexpected("x"), 1.0}, std::nullopt},
      {"scale unknown", Placement{false, false, shell::PhysicalPosition{}, std::unexpected("x")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh state for each case keeps the new label at win-1, which the expected lines rely on.
    AppWindows windows;
    FakeOps ops;
    ops.place("main", c.opener);
    ASSERT_EQ(open_app_window(windows, ops, "main", "/a"), "win-1") << c.name;
    Log log = ops.log();
    auto moved = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("move"); });
    if (c.move) {
      // Stops the test before the iterator is read when no move was logged.
      ASSERT_NE(moved, log.end()) << c.name;
      EXPECT_EQ(*moved, *c.move) << c.name;
    } else {
      EXPECT_EQ(moved, log.end()) << c.name;
    }
  }
  // An opener that is no window (it closed meanwhile) leaves the new window where it is.
  AppWindows windows;
  FakeOps ops;
  (void)open_app_window(windows, ops, "win-9", "/a");
  EXPECT_EQ(ops.log(), (Log{"build win-1 a", "wire win-1", "show win-1"}));
}

TEST(OpenAppWindow, AHiddenDefinitionStaysHidden) {
  AppWindows windows;
  FakeOps ops;
  config::WindowConfig hidden = config::make_app_config().windows.front();
  hidden.visible = false;
  ops.set_definition(hidden);
  EXPECT_EQ(open_app_window(windows, ops, "main", "/a"), "win-1");
  // The window is still opened and answered with its label, and just the final show is left out.
  for (const auto& line : ops.log()) EXPECT_FALSE(line.starts_with("show")) << line;
}

// ---- The close protocol ---------------------------------------------------------------------

class CloseProtocol : public ::testing::Test {
 protected:
  // The hook receives no AppWindows argument, so it has to find the one managed in the application
  // state. Tests hold the same object through the shared pointer.
  CloseProtocol() { app.state().manage(windows); }

  // Sends a close request of `label` through the hook; answers whether it was prevented.
  bool request_close(const std::string& label) {
    // A fresh event for each request, so close_prevented() tells what the hook did this time.
    shell::WindowEvent event(shell::WindowEvent::Kind::CloseRequested);
    on_window_event(app, ops, label, event);
    return event.close_prevented();
  }
  void destroyed(const std::string& label) {
    shell::WindowEvent event(shell::WindowEvent::Kind::Destroyed);
    on_window_event(app, ops, label, event);
  }
  std::vector<std::string> closing_events() {
    std::vector<std::string> out;
    // Each event seen must be the closing event with a null payload. The result keeps the targets
    // alone, with "<all>" for an event sent to no particular window, so a broadcast cannot pass
    // for a targeted one.
    for (const auto& e : log.events()) {
      EXPECT_EQ(e.name, kClosingEvent);
      EXPECT_EQ(e.payload, Json(nullptr));
      out.push_back(e.target.value_or("<all>"));
    }
    return out;
  }
  bool destroyed_by_ops(const std::string& label) {
    // This local log is the fake's list of calls and hides the fixture's event log of the same
    // name.
    Log log = ops->log();
    return std::find(log.begin(), log.end(), "destroy " + label) != log.end();
  }

  // Declared before the event log, which is constructed from it.
  dispatch::HeadlessApp app;
  dispatch::EventLog log{app};
  std::shared_ptr<AppWindows> windows = std::make_shared<AppWindows>();
  std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();
};

TEST_F(CloseProtocol, WithoutAnAnswerTheWindowIsDestroyedAfterTheWait) {
  ops->add_window("win-3");
  EXPECT_TRUE(request_close("win-3"));
  EXPECT_EQ(closing_events(), (std::vector<std::string>{"win-3"}));
  // The request alone destroys nothing: the page first has the whole wait in which to answer.
  EXPECT_FALSE(destroyed_by_ops("win-3"));
  ops->fire_next_timer();
  EXPECT_TRUE(destroyed_by_ops("win-3"));
}

TEST_F(CloseProtocol, KeepingTheWindowWithinTheWaitCancelsTheClose) {
  ops->add_window("win-3");
  request_close("win-3");
  keep_app_window_open(*windows, "win-3");
  // Keeping the window does not remove the timer. It still fires, finds its request withdrawn and
  // does nothing.
  ops->fire_next_timer();
  EXPECT_FALSE(destroyed_by_ops("win-3"));
  // A later close request starts again.
  request_close("win-3");
  // The first timer is already gone from the list, so this fires the one of the new request.
  ops->fire_next_timer();
  EXPECT_TRUE(destroyed_by_ops("win-3"));
}

TEST_F(CloseProtocol, KeepingTheWindowAfterTheWaitIsTooLate) {
  ops->add_window("win-3");
  request_close("win-3");
  ops->fire_next_timer();
  keep_app_window_open(*windows, "win-3");
  EXPECT_TRUE(destroyed_by_ops("win-3"));
}

// Each request starts its own timer. When the first one fires, a newer request has been counted
// for win-5, so it leaves the window to the second timer.
TEST_F(CloseProtocol, OnlyTheLatestRequestDestroys) {
  ops->add_window("win-5");
  request_close("win-5");
  request_close("win-5");
  EXPECT_EQ(closing_events(), (std::vector<std::string>{"win-5", "win-5"}));
  ops->fire_next_timer();  // the first request's wait
  EXPECT_FALSE(destroyed_by_ops("win-5"));
  ops->fire_next_timer();  // the second's
  EXPECT_TRUE(destroyed_by_ops("win-5"));
}

TEST_F(CloseProtocol, ADestroyedWindowLeavesNothingForAPendingTimer) {
  ops->add_window("win-4");
  windows->record_route("win-4", "/node/abc");
  request_close("win-4");
  // The page's own close destroys the window directly, without a new request or a further wait.
  close_app_window(*ops, "win-4");
  EXPECT_EQ(ops->log(), (Log{"destroy win-4"}));
  // The fake does not report the destruction, so the test sends the event that clears the route
  // and the pending close.
  destroyed("win-4");
  EXPECT_EQ(windows->route_of("win-4"), std::nullopt);
  // The same label, were it ever to come back, starts afresh: the old timer finds nothing.
  ops->add_window("win-4");
  ops->fire_next_timer();
  // A second "destroy win-4" here would mean that the old timer took the new window for the one it
  // was started for.
  EXPECT_EQ(ops->log(), (Log{"destroy win-4"}));
}

TEST_F(CloseProtocol, OtherWindowsAreLeftToTheOtherHandlers) {
  for (std::string label : {"main", "web-1", "win-", "win-1a", "settings"}) {
    // The windows do exist, so it is the label that makes the hook pass them by, not a missing
    // window.
    ops->add_window(label);
    EXPECT_FALSE(request_close(label)) << label;
  }
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(ops->timers(), 0u);
  // keep and close from those windows do nothing either.
  keep_app_window_open(*windows, "main");
  // main exists in the fake, so the empty log below shows that the label was refused.
  close_app_window(*ops, "main");
  EXPECT_TRUE(ops->log().empty());
}

TEST_F(CloseProtocol, DestructionForgetsTheRouteOfAnyWindow) {
  windows->record_route("main", "/node/abc");
  // main takes no part in the close protocol, yet its route must still go, or a later open of that
  // page would be answered with a closed window.
  destroyed("main");
  EXPECT_EQ(windows->route_of("main"), std::nullopt);
  // Other events change nothing.
  windows->record_route("win-1", "/a");
  shell::WindowEvent focus(shell::WindowEvent::Kind::Focused);
  on_window_event(app, ops, "win-1", focus);
  EXPECT_EQ(windows->route_of("win-1"), "/a");
}

TEST_F(CloseProtocol, WhenNoTimerCanStartTheCloseStaysPrevented) {
  ops->add_window("win-2");
  ops->refuse_timers();
  EXPECT_TRUE(request_close("win-2"));
  EXPECT_EQ(closing_events(), (std::vector<std::string>{"win-2"}));
  // A refused timer must not turn into an immediate destroy. The page has been told of the close
  // and can still end the window through close_app_window.
  EXPECT_TRUE(ops->log().empty());
}

// ---- The commands ----------------------------------------------------------------------------

class WindowCommands : public ::testing::Test {
 protected:
  WindowCommands()
      : harness([this](dispatch::Dispatcher& d) {
          // The commands get the same fake that the tests hold, seen as its interface, so the log
          // shows what a command did.
          register_commands(d, [this](shell::AppHandle&) { return std::static_pointer_cast<WindowOps>(ops); });
        }) {
    harness.app().state().manage(windows);
  }

  // These two come before the harness so that they exist when its constructor registers the
  // commands, and are destroyed after it.
  std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();
  std::shared_ptr<AppWindows> windows = std::make_shared<AppWindows>();
  dispatch::Harness harness;
};

TEST_F(WindowCommands, OpenAndListWindows) {
  // A rejected command holds no Json, so std::get throws and the test fails here instead of
  // comparing a wrong value.
  EXPECT_EQ(std::get<Json>(harness.call("open_app_window", Json{{"route", "/a"}})), Json("win-1"));
  EXPECT_EQ(std::get<Json>(harness.call("open_app_window", Json{{"route", "/a"}})), Json("win-2"));
  EXPECT_EQ(std::get<Json>(harness.call("set_window_route", Json{{"route", "/node/abc"}})), Json(nullptr));
  // The call comes from win-2, but main recorded this page just before, so main is answered. The
  // attempt uses up number 3, which is why the next window is win-4.
  EXPECT_EQ(std::get<Json>(harness.call("open_app_window", Json{{"route", "/node/abc?x=1"}}, {}, "win-2")),
            Json("main"));
  EXPECT_EQ(std::get<Json>(harness.call("open_app_window", Json{{"route", "/b"}})), Json("win-4"));
  EXPECT_EQ(dispatch::rejection_of(harness.call("open_app_window", Json{{"route", "//x"}})), "badRoute");
  // A wrong type is rejected while the arguments are read, with a message that names both the
  // argument and the command, unlike the short code for a bad route.
  auto mistyped = dispatch::rejection_of(harness.call("open_app_window", Json{{"route", 5}}));
  EXPECT_TRUE(mistyped && mistyped->starts_with("invalid args `route` for command `open_app_window`"))
      << mistyped.value_or("<no rejection>");

  // Both are reported by the fake's labels(), one as a web view and one as a window, and both must
  // be filtered out by their label.
  ops->add_webview("web-1");
  ops->add_window("settings");
  Json labels = std::get<Json>(harness.call("app_window_labels"));
  std::set<std::string> got;
  for (const auto& l : labels) got.insert(l.get<std::string>());
  EXPECT_EQ(got, (std::set<std::string>{"main", "win-1", "win-2", "win-4"}));
  EXPECT_EQ(labels.size(), got.size());  // a window and its own web view are one entry
}

TEST_F(WindowCommands, FocusOnlyExistingAppWindows) {
  ops->add_window("win-2");
  ops->add_window("web-1");
  EXPECT_EQ(std::get<Json>(harness.call("focus_app_window", Json{{"label", "win-2"}})), Json(true));
  EXPECT_EQ(ops->log(), (Log{"forward win-2"}));
  ops->clear_log();
  // web-1 exists but is no app window, and win-9 has a good label but does not exist. Either
  // reason alone answers false, without a rejection and without touching any window.
  for (std::string label : {"win-", "web-1", "win-9", "Main"}) {
    EXPECT_EQ(std::get<Json>(harness.call("focus_app_window", Json{{"label", label}})), Json(false)) << label;
  }
  EXPECT_TRUE(ops->log().empty());
  ops->remove_window("win-2");  // destroyed
  EXPECT_EQ(std::get<Json>(harness.call("focus_app_window", Json{{"label", "win-2"}})), Json(false));
}

TEST_F(WindowCommands, RoutesAreRecordedOnlyFromAppWindowsAndWhenValid) {
  // win-3 was never added to the fake: recording a route depends on the caller's label, not on the
  // window being known.
  harness.call("set_window_route", Json{{"route", "/node/abc"}}, {}, "win-3");
  EXPECT_EQ(windows->route_of("win-3"), "/node/abc");
  harness.call("set_window_route", Json{{"route", "/node/def"}}, {}, "win-3");
  EXPECT_EQ(windows->route_of("win-3"), "/node/def");
  // An invalid route is ignored silently: the command answers null as on success, and the last
  // good route stays.
  EXPECT_EQ(std::get<Json>(harness.call("set_window_route", Json{{"route", "//evil"}}, {}, "win-3")), Json(nullptr));
  EXPECT_EQ(windows->route_of("win-3"), "/node/def");
  // A web tab never reaches the command, even with one of the application's pages in it.
  EXPECT_EQ(dispatch::rejection_of(harness.call("set_window_route", Json{{"route", "/a"}}, {}, "web-1")),
            "Command set_window_route not allowed by ACL");
  EXPECT_EQ(windows->route_of("web-1"), std::nullopt);
}

TEST_F(WindowCommands, KeepAndCloseActOnTheCallingWinWindowOnly) {
  ops->add_window("win-4");
  // From main both commands succeed and do nothing, so a page can call them without knowing which
  // window it is in.
  EXPECT_EQ(std::get<Json>(harness.call("close_app_window", Json::object(), {}, "main")), Json(nullptr));
  EXPECT_EQ(std::get<Json>(harness.call("keep_app_window_open", Json::object(), {}, "main")), Json(nullptr));
  EXPECT_TRUE(ops->log().empty());
  EXPECT_EQ(std::get<Json>(harness.call("close_app_window", Json::object(), {}, "win-4")), Json(nullptr));
  EXPECT_EQ(ops->log(), (Log{"destroy win-4"}));
}

// The close request comes through the window hook and the keep through a command. Both must reach
// the same AppWindows in the application state, or the timer would still destroy the window.
TEST_F(WindowCommands, KeepFromTheClosingWindowCancelsItsClose) {
  ops->add_window("win-3");
  shell::WindowEvent event(shell::WindowEvent::Kind::CloseRequested);
  on_window_event(harness.app(), ops, "win-3", event);
  harness.call("keep_app_window_open", Json::object(), {}, "win-3");
  ops->fire_next_timer();
  EXPECT_TRUE(ops->log().empty());
}

} // namespace
