// Web tabs without a display: ids and addresses, opening and closing over a fake tab host, the
// handlers a tab is made with, and the four commands as a page calls them.
#include "desktop/web/tabs.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/web/web_commands.h"
#include "desktop/web/scripts.h"
#include "dispatch/headless_app.h"
#include "desktop/web/fake_tab_host.h"

using namespace lunso;
using namespace lunso::web;
using web::testing::FakeHost;
using web::testing::SentEvent;

namespace {

TEST(TabIds, LettersAndDigitsUpTo32) {
  // The longest id allowed; one more letter makes 33 and is refused.
  const std::string max(32, 'a');
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},          {"Tab9", true},         {max, true},       {max + "b", false},
      {"", false},          {"a-b", false},         {"ta b", false},   {"t\xC3\xA4", false},
      {"web-1", false},     {std::string("a\0b", 3), false},
  };
  // An id may not bring the "web-" prefix itself, since the hyphen is refused; label() adds it.
  // Letters mean ASCII letters only, and the id with a NUL inside is built with an explicit length
  // so that the NUL is not taken as its end.
  for (const auto& c : cases) {
    auto got = label(c.id);
    if (c.ok) {
      EXPECT_EQ(got, "web-" + c.id);
    } else {
      EXPECT_EQ(got, std::unexpected(std::string("badId"))) << c.id;
    }
  }
}

TEST(TabAddresses, OnlyHttpAndHttpsOpen) {
  // No url means that the text must be refused with badUrl.
  struct Case {
    std::string text;
    std::optional<std::string> url;
  } cases[] = {
      {"https://example.org/a?b=1#c", "https://example.org/a?b=1#c"},
      {"HTTP://example.org", "http://example.org/"},  // the parser lowers the scheme
      {"http://127.0.0.1:8080/x%zz", "http://127.0.0.1:8080/x%zz"},
      {"ftp://example.org/", std::nullopt},
      {"ftp:", std::nullopt},
      {"not a url", std::nullopt},
      {"example.org", std::nullopt},
      {"http://", std::nullopt},
      {"http://exa mple.org/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"mailto:a@example.org", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
      {std::string("http://a.org/\0x", 15), std::nullopt},
  };
  // The result is the parsed form, not the text given: the scheme is lowered and a bare host gains
  // its "/". A malformed escape such as "%zz" passes through unchanged. The last case counts 15
  // characters, 13 up to the slash plus the NUL and the x, so the refusal comes from the NUL
  // inside.
  for (const auto& c : cases) {
    auto got = web_url(c.text);
    if (c.url) {
      EXPECT_EQ(got, *c.url) << c.text;
    } else {
      EXPECT_EQ(got, std::unexpected(std::string("badUrl"))) << c.text;
    }
  }
}

TEST(TabAddresses, WhatCountsAsWeb) {
  struct Case {
    std::string url;
    bool web;
  } cases[] = {
      {"http://a.org/", true},    {"https://a.org/", true},         {"HTTPS://a.org/", true},
      {"blob:https://a.org/1", true}, {"about:blank", true},        {"about:srcdoc", true},
      {"about:blank#x", false},   {"about:config", false},          {"mailto:a@b.org", false},
      {"javascript:void(0)", false}, {"data:text/html,x", false},   {"file:///tmp/a.html", false},
      {"lunso://localhost/", false}, {"", false},                   {"http", false},
  };
  // The two about: addresses must match exactly, so "about:blank#x" is no web address although
  // "about:blank" is. Schemes match in either case, and "http" without the rest does not count.
  for (const auto& c : cases) EXPECT_EQ(is_web(c.url), c.web) << c.url;
}

TEST(TabEvents, KindAndIdComeFirst) {
  // Compared as dumped text, so the order of the keys is part of what is checked. Without an error
  // the load event has no key for one.
  EXPECT_EQ(load_event("t1", "https://a.org/", true).dump(),
            R"({"kind":"load","id":"t1","url":"https://a.org/","loading":true})");
  EXPECT_EQ(title_event("t1", "").dump(), R"({"kind":"title","id":"t1","title":""})");
  EXPECT_EQ(new_window_event("t1", "blob:x").dump(), R"({"kind":"newWindow","id":"t1","url":"blob:x"})");
  EXPECT_EQ(ask_event("t1", "q").dump(), R"({"kind":"ask","id":"t1","text":"q"})");
  EXPECT_EQ(focus_event("t1").dump(), R"({"kind":"focus","id":"t1"})");
}

// ---- Opening over the fake host -------------------------------------------------------------

class Opening : public ::testing::Test {
 protected:
  FakeHost host;
  // The ask label is set and the bookmark label absent, so the bundle contains the ask script that
  // the first test looks for.
  Labels labels{"Copy", std::string("Ask"), std::nullopt};
};

TEST_F(Opening, StartsBlankWithItsScriptsThenGoesToTheAddress) {
  // The tab is made on about:blank so that load watching, download tracking and the script are all
  // in place before the real address loads. Navigating earlier could let the first page start
  // without them.
  ASSERT_TRUE(open(*host, "main", "t1", "https://a.org/", {10, 20, 0, 0}, labels));
  EXPECT_EQ(host->log(), (std::vector<std::string>{"add_tab web-t1 about:blank", "watch_loads web-t1",
                                                   "track_downloads web-t1", "add_script web-t1",
                                                   "navigate web-t1 https://a.org/"}));
  auto tab = host->tab("web-t1");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->window, "main");
  EXPECT_TRUE(tab->config.visible);
  EXPECT_TRUE(tab->config.markup_scripts);
  // A 0x0 tab is made 1x1 and visible.
  EXPECT_EQ(tab->config.bounds.x, 10);
  EXPECT_EQ(tab->config.bounds.y, 20);
  EXPECT_EQ(tab->config.bounds.width, 1);
  EXPECT_EQ(tab->config.bounds.height, 1);
  ASSERT_EQ(tab->scripts.size(), 1u);
  // A world of its own, separate from the "lunso-save" world in which saves are evaluated.
  EXPECT_EQ(tab->scripts[0].world, "lunso");
  EXPECT_EQ(tab->scripts[0].time, shell::UserScript::Time::DocumentStart);
  EXPECT_EQ(tab->scripts[0].frames, shell::UserScript::Frames::TopFrame);
  EXPECT_NE(tab->scripts[0].source.find("lunso-ask"), std::string::npos);
  // Opening by itself reports nothing; events come from the handlers once the engine calls them.
  EXPECT_TRUE(host->events().empty());
}

// For an id already open, only the address of the second call counts. Its window, bounds and
// labels are ignored: the tab stays in main, 100 wide, with the one script it was made with.
TEST_F(Opening, AnExistingTabIsOnlyNavigated) {
  host->add_window("win-1");
  ASSERT_TRUE(open(*host, "main", "t1", "https://a.org/", {0, 0, 100, 100}, labels));
  // Drops the calls of the first open, so the log compared below belongs to the second alone.
  host->clear_log();
  ASSERT_TRUE(open(*host, "win-1", "t1", "https://b.org/", {5, 5, 50, 50}, Labels{}));
  EXPECT_EQ(host->log(), (std::vector<std::string>{"navigate web-t1 https://b.org/"}));
  auto tab = host->tab("web-t1");
  EXPECT_EQ(tab->window, "main");
  EXPECT_EQ(tab->config.bounds.width, 100);
  EXPECT_EQ(tab->scripts.size(), 1u);
}

TEST_F(Opening, FailuresOfTheShell) {
  // A window the host does not know is refused with the same text that the commands give when
  // there is no host.
  EXPECT_EQ(open(*host, "nowhere", "t2", "https://a.org/", {0, 0, 10, 10}, labels),
            std::unexpected(std::string("window not found")));
  host->fail("add_tab", "no room");
  EXPECT_EQ(open(*host, "main", "t1", "https://a.org/", {0, 0, 10, 10}, labels), std::unexpected(std::string("no room")));
  EXPECT_FALSE(host->tab("web-t1"));

  // Scripts that cannot be added leave a working tab; a failed navigation leaves it blank.
  FakeHost other;
  // A fresh host, so the add_tab failure set above cannot affect these opens.
  other->fail("add_script", "the main loop did not answer");
  EXPECT_TRUE(open(*other, "main", "t1", "https://a.org/", {0, 0, 10, 10}, labels));
  EXPECT_EQ(other->tab("web-t1")->navigations, std::vector<std::string>{"https://a.org/"});
  other->fail("navigate", "cannot load");
  // The error reaches the caller but the tab is not taken back, so a failed open does not mean
  // that the id is free.
  EXPECT_EQ(open(*other, "main", "t2", "https://a.org/", {0, 0, 10, 10}, labels),
            std::unexpected(std::string("cannot load")));
  EXPECT_EQ(other->tab("web-t2")->config.url, "about:blank");
}

TEST_F(Opening, TheHandlersReportToTheRightWindows) {
  host->add_window("win-2");
  ASSERT_TRUE(open(*host, "win-2", "t1", "https://a.org/", {0, 0, 10, 10}, labels));
  // A copy of the configuration, whose handlers the test then calls directly in place of the
  // engine.
  auto config = host->tab("web-t1")->config;
  using Kind = LoadStep::Kind;
  // Blank pages are not reported.
  for (auto step : {LoadStep{Kind::Started, "about:blank"}, LoadStep{Kind::Finished, "about:blank"},
                    LoadStep{Kind::Started, "https://a.org/"}, LoadStep{Kind::Finished, "https://a.org/"},
                    LoadStep{Kind::Started, ""}}) {
    host->load_step("web-t1", step);
  }
  // An empty title is reported like any other, so a page that clears its title is not shown under
  // the old one.
  config.on_title("");
  config.on_title("A");
  // Only the address reaches the event; the second value does not appear in it.
  config.on_new_window({"https://b.org/", 3});
  // Load and title events name no target window, while a new-window request goes only to the
  // window that holds the tab, here win-2. Of the five load steps two are reported: the
  // about:blank pair and the empty address yield nothing.
  EXPECT_EQ(host->events(), (std::vector<SentEvent>{
                                {std::nullopt, "web-page", load_event("t1", "https://a.org/", true)},
                                {std::nullopt, "web-page", load_event("t1", "https://a.org/", false)},
                                {std::nullopt, "web-page", title_event("t1", "")},
                                {std::nullopt, "web-page", title_event("t1", "A")},
                                {"win-2", "web-page", new_window_event("t1", "https://b.org/")},
                            }));
}

TEST_F(Opening, NavigationsStayOnTheWebOrTheCreationAddress) {
  // A saved page's address with a space, "#", "%" and a non-ASCII letter, as the engine writes it.
  const std::string written = "file:///tmp/a%20b%23c%25d%C3%A4.html";
  // Has to be set before open(), which learns the engine's spelling of the creation address from
  // the host. The space becomes %20 and the letter %C3%A4, while the %23 and %25 already there
  // stay as they are.
  host->set_engine_url("file:///tmp/a b%23c%25dä.html", written);
  ASSERT_TRUE(open(*host, "main", "t1", "file:///tmp/a b%23c%25dä.html", {0, 0, 10, 10}, labels));
  auto allow = host->tab("web-t1")->config.on_navigation;
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {written, true},
      {"https://a.org/", true},
      {"blob:https://a.org/x", true},
      {"about:srcdoc", true},
      {"about:blank", true},
      {"file:///tmp/a b%23c%25dä.html", false},  // not as the engine reports it
      // Within the document: another fragment of the same file.
      {written + "#sec5", true},
      {written + "#", true},
      {written + "?q#sec5", false},
      {"file:///tmp/other.html", false},
      {"file:///tmp/other.html#sec5", false},
      {"mailto:a@b.org", false},
      {"lunso://localhost/index.html", false},
      {"data:text/html,<b>x</b>", false},
  };
  // Web addresses pass whatever the tab was opened on. Another address passes only if it equals
  // the engine's spelling once its fragment is cut off: "...html#sec5" matches, but
  // "...html?q#sec5" leaves a query behind and is refused.
  for (const auto& c : cases) EXPECT_EQ(allow(c.url), c.allowed) << c.url;
}

TEST(ClosingTabs, OnlyTheWindowsOwnTabsClose) {
  FakeHost host;
  host->add_window("win-1");
  Labels labels;
  ASSERT_TRUE(open(*host, "main", "a", "https://a.org/", {0, 0, 1, 1}, labels));
  ASSERT_TRUE(open(*host, "main", "b", "https://a.org/", {0, 0, 1, 1}, labels));
  ASSERT_TRUE(open(*host, "win-1", "c", "https://a.org/", {0, 0, 1, 1}, labels));
  // Clears the three opens so that only the closing calls remain to compare.
  host->clear_log();
  // Picks tabs by the window they were opened in, so c in win-1 stays open while a and b go.
  close_pages_of(*host, "main");
  EXPECT_EQ(host->log(), (std::vector<std::string>{"close web-a", "close web-b"}));
  EXPECT_TRUE(host->tab("web-c"));
}

// ---- The commands -----------------------------------------------------------------------------

class TabCommands : public ::testing::Test {
 protected:
  // Declared before harness because the registration lambda uses it, and members are built in this
  // order.
  FakeHost host;
  dispatch::Harness harness{[this](dispatch::Dispatcher& d) {
    register_commands(d, [h = host.shared()](shell::AppHandle&) -> std::shared_ptr<TabHost> { return h; });
  }};

  // The calling window matters: web_open puts the new tab into it. Calls come from main unless a
  // test says otherwise.
  shell::Reply call(std::string_view name, Json args, std::string_view from = "main") {
    return harness.call(name, std::move(args), {}, from);
  }
  // Leaves out the label keys, and opens made with these arguments succeed, so the labels are
  // optional while the id, address and bounds are given each time.
  static Json open_args(std::string id, std::string url) {
    return Json{{"id", id}, {"url", url}, {"x", 1}, {"y", 2}, {"width", 300}, {"height", 200}};
  }
};

Json rejected(std::string text) { return Json{{"rejected", std::move(text)}}; }
// Turns any reply into Json so that refusals and answers compare alike. A null answer stays null,
// and a reply that is neither a refusal nor Json becomes "bytes" instead of throwing.
Json seen(const shell::Reply& reply) {
  if (auto r = dispatch::rejection_of(reply)) return rejected(*r);
  if (auto* json = std::get_if<Json>(&reply)) return *json;
  return "bytes";
}

TEST_F(TabCommands, RefusalsInTheirOrder) {
  // Opens t1 first, because web_go judges the move only once the tab is found; without it the
  // badMove case would answer noPage.
  ASSERT_EQ(seen(call("web_open", open_args("t1", "https://a.org/"))), Json(nullptr));
  struct Case {
    const char* name;
    Json args;
    Json answer;
  } cases[] = {
      // The address is judged before the id.
      {"web_open", open_args("bad-id", "ftp://a.org/"), rejected("badUrl")},
      {"web_open", open_args("bad-id", "https://a.org/"), rejected("badId")},
      {"web_open", open_args(std::string(33, 'a'), "https://a.org/"), rejected("badId")},
      {"web_place", {{"id", ""}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}}, rejected("badId")},
      {"web_place", {{"id", "t2"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}}, rejected("noPage")},
      // The tab is looked up first, and the move is case-sensitive.
      {"web_go", {{"id", "t2"}, {"to", "sideways"}}, rejected("noPage")},
      {"web_go", {{"id", "t1"}, {"to", "Back"}}, rejected("badMove")},
      {"web_go", {{"id", "t-1"}, {"to", "back"}}, rejected("badId")},
      {"web_close", {{"id", "t2"}}, rejected("noPage")},
  };
  // Each case shows which check comes first. A bad id together with an ftp address answers badUrl,
  // and the same id with a good address answers badId. For t2, which is well formed but not open,
  // "sideways" answers noPage before the move is looked at.
  for (const auto& c : cases) EXPECT_EQ(seen(call(c.name, c.args)), c.answer) << c.name << " " << c.args.dump();

  auto missing = dispatch::rejection_of(call("web_open", {{"id", "t3"}, {"url", "https://a.org/"}}));
  ASSERT_TRUE(missing);
  // Matches only part of the message, so text around the missing key's name may change. The call
  // omits all four bounds, and x is the one named.
  EXPECT_NE(missing->find("missing required key x"), std::string::npos) << *missing;
  auto mistyped = dispatch::rejection_of(call("web_go", {{"id", "t1"}, {"to", 1}}));
  ASSERT_TRUE(mistyped);
  EXPECT_NE(mistyped->find("invalid type"), std::string::npos) << *mistyped;
}

TEST_F(TabCommands, OpenFromTheCallingWindowWithItsLabels) {
  host->add_window("win-3");
  Json args = open_args("t1", "https://a.org/");
  // The quotes in the label must reach the script escaped, as a string literal. Put in raw, they
  // would end the string early and break the script.
  args["ask"] = "Ask \"it\"";
  ASSERT_EQ(seen(call("web_open", args, "win-3")), Json(nullptr));
  auto tab = host->tab("web-t1");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->window, "win-3");
  EXPECT_EQ(tab->config.bounds.width, 300);
  ASSERT_EQ(tab->scripts.size(), 1u);
  EXPECT_NE(tab->scripts[0].source.find(R"("Ask \"it\"")"), std::string::npos);
  EXPECT_EQ(tab->navigations, std::vector<std::string>{"https://a.org/"});
}

TEST_F(TabCommands, PlaceHidesOrMovesThenShows) {
  ASSERT_EQ(seen(call("web_open", open_args("t1", "https://a.org/"))), Json(nullptr));
  // Hiding does not touch the bounds. Zero, negative and sub-pixel sizes hide the tab even when
  // visible is true, for example 0.5 by 100. A shown tab gets its bounds first and is shown
  // second, so it does not appear at its old place.
  struct Case {
    double width, height;
    bool visible;
    std::vector<std::string> log;
  } cases[] = {
      {0, 0, true, {"hide web-t1"}},
      {0.5, 100, true, {"hide web-t1"}},
      {100, -1, true, {"hide web-t1"}},
      {100, 100, false, {"hide web-t1"}},
      {120, 80, true, {"set_bounds web-t1 4,5 120x80", "show web-t1"}},
  };
  for (const auto& c : cases) {
    host->clear_log();
    Json args{{"id", "t1"}, {"x", 4}, {"y", 5}, {"width", c.width}, {"height", c.height}, {"visible", c.visible}};
    EXPECT_EQ(seen(call("web_place", args)), Json(nullptr));
    EXPECT_EQ(host->log(), c.log) << args.dump();
  }
  // The first failing step ends it.
  host->clear_log();
  host->fail("set_bounds", "cannot place");
  // With set_bounds failing, show must not follow, or the tab would appear in the wrong place. The
  // empty log proves that it did not.
  EXPECT_EQ(seen(call("web_place", {{"id", "t1"}, {"x", 0}, {"y", 0}, {"width", 9}, {"height", 9}, {"visible", true}})),
            rejected("cannot place"));
  EXPECT_TRUE(host->log().empty());
}

TEST_F(TabCommands, GoAndClose) {
  ASSERT_EQ(seen(call("web_open", open_args("t1", "https://a.org/"))), Json(nullptr));
  host->clear_log();
  // Back and forward share one host call that takes the direction, while reload has its own.
  for (const char* to : {"back", "forward", "reload"}) EXPECT_EQ(seen(call("web_go", {{"id", "t1"}, {"to", to}})), Json(nullptr));
  EXPECT_EQ(host->log(), (std::vector<std::string>{"go web-t1 back", "go web-t1 forward", "reload web-t1"}));
  // What the host says about a failure becomes the rejection as it stands.
  host->fail("reload", "gone");
  EXPECT_EQ(seen(call("web_go", {{"id", "t1"}, {"to", "reload"}})), rejected("gone"));
  EXPECT_EQ(seen(call("web_close", {{"id", "t1"}})), Json(nullptr));
  EXPECT_FALSE(host->tab("web-t1"));
  // The first close removed the tab, so its id is now as unknown as one never opened.
  EXPECT_EQ(seen(call("web_close", {{"id", "t1"}})), rejected("noPage"));
}

TEST(TabCommandsWithoutHost, NoWindowTakesATab) {
  // Registers the commands with an empty function in place of one that finds a host, so every call
  // here runs without a host.
  dispatch::Harness harness{[](dispatch::Dispatcher& d) { register_commands(d, {}); }};
  // Arguments are still judged first without a host: "nope" answers badUrl and "-" answers badId.
  // Only a well-formed open gets as far as the missing window, and closing a well-formed id
  // answers noPage.
  auto answer = [&](std::string_view name, Json args) { return seen(harness.call(name, std::move(args))); };
  EXPECT_EQ(answer("web_open", {{"id", "t1"}, {"url", "https://a.org/"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}),
            rejected("window not found"));
  EXPECT_EQ(answer("web_open", {{"id", "-"}, {"url", "nope"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}),
            rejected("badUrl"));
  EXPECT_EQ(answer("web_close", {{"id", "t1"}}), rejected("noPage"));
  EXPECT_EQ(answer("web_go", {{"id", "-"}, {"to", "back"}}), rejected("badId"));
}

} // namespace

namespace {

// The engine's steps of a tab's loads and what is reported of them: each load's start and its
// end once, for the address it was for, with the engine's message where it failed; the engine's
// page for a failure is no load of the page, and the document it shows is marked as failed.
TEST(TabLoadReports, EachLoadEndsOnceForItsAddress) {
  using K = LoadStep::Kind;
  using F = LoadStep::Failure;
  auto step = [](K kind, std::string url) { return LoadStep{kind, std::move(url)}; };
  // Every failure carries the message "why", so a report shows whether that message was passed on.
  // A download gives the same message, yet its end is reported without an error.
  auto failed = [](std::string url, F failure) { return LoadStep{K::Failed, std::move(url), failure, "why"}; };
  auto report = [](std::string url, bool loading, std::optional<std::string> error = std::nullopt) {
    return load_event("t", url, loading, error);
  };
  // The last field says whether the document shown after all the steps is marked as failed.
  struct Case {
    std::string name;
    std::vector<LoadStep> steps;
    std::vector<Json> reports;
    bool failed;
  } cases[] = {
      {"loaded", {step(K::Started, "about:blank"), step(K::Finished, "about:blank"), step(K::Started, "a"),
                  step(K::Committed, "a"), step(K::Finished, "a")},
       {report("a", true), report("a", false)}, false},
      {"redirected", {step(K::Started, "a"), step(K::Committed, "b"), step(K::Finished, "b")},
       {report("a", true), report("b", false)}, false},
      {"refused, then the engine's page", {step(K::Started, "x"), failed("x", F::Error), step(K::Finished, "a"),
                                           step(K::Started, "x"), step(K::Committed, "x"), step(K::Finished, "x")},
       {report("x", true), report("x", false, "why")}, true},
      {"replaced", {step(K::Started, "a"), step(K::Committed, "a"), failed("a", F::Replaced), step(K::Finished, "b"),
                    step(K::Started, "b"), step(K::Committed, "b"), step(K::Finished, "b")},
       {report("a", true), report("a", false, "why"), report("b", true), report("b", false)}, false},
      {"replaced unannounced", {step(K::Started, "a"), step(K::Started, "b"), step(K::Committed, "b"), step(K::Finished, "b")},
       {report("a", true), report("a", false, std::string(kReplacedLoad)), report("b", true), report("b", false)}, false},
      {"a download", {step(K::Started, "d"), failed("d", F::Download), step(K::Finished, "about:blank")},
       {report("d", true), report("d", false)}, false},
      {"after the engine's page, a page", {step(K::Started, "x"), failed("x", F::Error), step(K::Started, "x"),
                                           step(K::Committed, "x"), step(K::Finished, "x"), step(K::Started, "a"),
                                           step(K::Committed, "a"), step(K::Finished, "a")},
       {report("x", true), report("x", false, "why"), report("a", true), report("a", false)}, false},
  };
  // A redirect from a to b is one load: it starts for a and ends for b. A second Started with no
  // end for the first closes the first with kReplacedLoad before the new start is reported. After
  // a refused load, the late Finished of an earlier page and the three steps of the engine's own
  // page add no report, but a later real page reports normally and clears the failed mark.
  for (const auto& c : cases) {
    TabLoads loads;
    std::vector<Json> reports;
    // Taken before the steps so that the check below can tell that the document changed, which
    // must hold in each case, including failed loads and downloads.
    std::uint64_t document = loads.shown().document;
    for (const auto& s : c.steps) {
      // A step returns a list that may be empty, so reports are gathered across steps and compared
      // in order, not step by step.
      for (auto& r : loads.step("t", s)) reports.push_back(std::move(r));
    }
    EXPECT_EQ(reports, c.reports) << c.name;
    EXPECT_EQ(loads.shown().failed, c.failed) << c.name;
    EXPECT_NE(loads.shown().document, document) << c.name;
  }

  // Whether a load is under way, and the wait for its end.
  TabLoads loads;
  (void)loads.step("t", LoadStep{K::Busy});
  // Nothing ends the load here, so the wait runs out after 10 ms and still answers that it is
  // loading.
  EXPECT_TRUE(loads.settled(std::chrono::milliseconds(10)).loading);
  // Plays the engine ending the load from another thread after 50 ms. It holds loads by reference,
  // so it must be finished before loads goes out of scope.
  std::thread engine([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)loads.step("t", LoadStep{K::Idle});
  });
  // The limit of 10 seconds is far above the 50 ms needed, which keeps a slow machine from failing
  // the test; the wait is expected to end when Idle arrives.
  EXPECT_FALSE(loads.settled(std::chrono::seconds(10)).loading);
  // Reached even if the check above fails, because EXPECT does not return. An ASSERT there could
  // leave the function with the thread still joinable, and its destructor would end the whole
  // program.
  engine.join();
}

} // namespace
