// Saved pages in web tabs: which names are pages, and "web_open_file" over a fake tab host and a
// small workspace.
#include "desktop/web/saved.h"

#include <gtest/gtest.h>

#include "desktop/web/web_commands.h"
#include "desktop/web/fake_tab_host.h"
#include "desktop/workspace/workspace_test_support.h"

using namespace lunso;
using namespace lunso::web;
using web::testing::FakeHost;

namespace {

TEST(SavedPageKind, JudgedByTheLowercasedEnd) {
  struct Case {
    std::string path;
    std::optional<std::string> refused;
  } cases[] = {
      {"a.html", std::nullopt},       {"dir/A.HTML", std::nullopt},    {"b.htm", std::nullopt},
      {"b.HtM", std::nullopt},        {"c.mhtml", "unsupported"},      {"c.MHT", "unsupported"},
      {"c.mht", "unsupported"},       {"d.md", "notPage"},             {"d.xhtml.txt", "notPage"},
      {"html", "notPage"},            {"", "notPage"},                 {"e.html ", "notPage"},
      {"e.xhtml", "notPage"},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_page_kind(c.path), c.refused) << c.path;
}

class OpenSavedPage : public workspace::testing::WorkspaceTest {
 protected:
  OpenSavedPage() {
    web_harness.app().state().manage(m_vault);
    hostless.app().state().manage(m_vault);
  }

  FakeHost host;
  dispatch::Harness web_harness{[this](dispatch::Dispatcher& d) {
    register_commands(d, [h = host.shared()](shell::AppHandle&) -> std::shared_ptr<TabHost> { return h; });
  }};
  dispatch::Harness hostless{[](dispatch::Dispatcher& d) { register_commands(d, nullptr); }};

  static Json args(std::string id, std::string path) {
    return Json{{"id", id}, {"path", path}, {"x", 1}, {"y", 2}, {"width", 300}, {"height", 200}};
  }
  std::string open_file(Json body) {
    auto reply = web_harness.call("web_open_file", std::move(body), {}, "main");
    return dispatch::rejection_of(reply).value_or("<answered>");
  }
};

TEST_F(OpenSavedPage, RefusalsInTheirOrder) {
  file("page.html", "<p>hi</p>");
  struct Case {
    std::string id;
    std::string path;
    std::string answer;
  } cases[] = {
      {"t1", "gone.mhtml", "unsupported"},  // the name is judged before the disk
      {"t1", "gone.html", "notFound"},
      {"t1", "notes.md", "notPage"},
      {"bad id", "notes.md", "notPage"},
      {"t1", "../outside/x.html", "outside"},
      {"bad id", "page.html", "badId"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_file(args(c.id, c.path)), c.answer) << c.path;
  EXPECT_TRUE(host->log().empty());

  close_workspace();
  EXPECT_EQ(open_file(args("t1", "page.html")), "noWorkspace");
  EXPECT_EQ(open_file(args("t1", "page.mht")), "unsupported");
}

TEST_F(OpenSavedPage, OpensTheFileAddressWithABookmarkLabel) {
  file("sub/Saved Page.HTML", "<p>hi</p>");
  EXPECT_EQ(open_file(args("t1", "sub/Saved Page.HTML")), "<answered>");
  auto tab = host->tab("web-t1");
  ASSERT_TRUE(tab);
  ASSERT_EQ(tab->navigations.size(), 1u);
  EXPECT_EQ(tab->navigations[0], "file://" + at("sub/Saved%20Page.HTML"));
  // Without a bookmark argument the tab still takes bookmarks: with no ask label either, only
  // the bookmark label brings the menu into its bundle.
  ASSERT_EQ(tab->scripts.size(), 1u);
  EXPECT_NE(tab->scripts[0].source.find("var BOOKMARK = \"\";"), std::string::npos);

  // The page's own scripts never run in it, even in a file edited by hand.
  EXPECT_FALSE(tab->config.markup_scripts);
  // A tab opened this way lets its own file load.
  ASSERT_TRUE(tab->config.on_navigation);
  EXPECT_TRUE(tab->config.on_navigation(tab->navigations[0]));
  EXPECT_FALSE(tab->config.on_navigation("file:///etc/passwd"));
}

TEST_F(OpenSavedPage, WithoutAWindowHostNothingOpens) {
  file("page.html");
  auto reply = hostless.call("web_open_file", args("t1", "page.html"), {}, "main");
  EXPECT_EQ(dispatch::rejection_of(reply), "window not found");
  EXPECT_EQ(dispatch::rejection_of(hostless.call("web_open_file", args("bad id", "page.html"), {}, "main")), "badId");
}

} // namespace
