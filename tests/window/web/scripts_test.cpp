// The page scripts in a real tab, driven by events the test dispatches in the page: which labels
// bring the menu, what keeps the page's own menu, and the menu's grace against early scrolls.
#include "window/web/web_harness.h"

using namespace lunso;
using namespace lunso::web_testing;
using shell::testing::HttpServer;
using shell::testing::page_call;

namespace {

const char* kScrollPage = R"HTML(<!doctype html><html><body style="margin:0;height:3000px">
<p id="p">Some words to select here</p><input id="field" value="typed text">
<script>
  // Dispatches a right-click on `target`, with or without a selection of the paragraph; true
  // when a script took it (the page's own menu would not open).
  window.rightClick = (target, select) => {
    const selection = getSelection();
    selection.removeAllRanges();
    if (select) selection.selectAllChildren(document.getElementById('p'));
    const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 30, clientY: 30});
    return !document.getElementById(target).dispatchEvent(e);
  };
  window.menuShown = () => {
    const m = document.querySelector('lunso-menu');
    return !!m && m.style.display === 'block';
  };
</script></body></html>)HTML";

void open_with(shell::App& app, const HttpServer& server, const std::string& id, const Json& labels) {
  shell::WebView main = app.window("main")->webview();
  Json args = open_args(id, server.url("/page"), 0, 0, 400, 300);
  for (auto& [key, value] : labels.items()) args[key] = value;
  ASSERT_EQ(invoke(main, "web_open", args), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", id}, {"url", server.url("/page")}, {"loading", false}}));
}

TEST(WebScripts, TheMenuFollowsItsLabelsAndKeepsThePagesOwnWhereItShould) {
  HttpServer server(std::map<std::string, std::string>{{"/page", kScrollPage}});
  int status = run_tabs([&](shell::App& app) {
    ASSERT_TRUE(wait_for_page(app.window("main")->webview()));
    struct Case {
      const char* id;
      Json labels;
      bool with_selection, without_selection, in_field;
    } cases[] = {
        {"both", {{"ask", "Ask"}, {"copy", "Copy"}}, true, false, false},
        // An empty ask label is never offered, while Copy still is.
        {"emptyask", {{"ask", ""}, {"copy", "Copy"}}, true, false, false},
        {"nothing", {{"ask", ""}}, false, false, false},
        // Without an ask label there is no menu at all.
        {"copyonly", {{"copy", "Copy"}}, false, false, false},
    };
    for (const auto& c : cases) {
      open_with(app, server, c.id, c.labels);
      shell::WebView tab = *app.webview(std::string("web-") + c.id);
      EXPECT_EQ(page_call(tab, "return rightClick('p', true);"), Json(c.with_selection)) << c.id;
      EXPECT_EQ(page_call(tab, "return rightClick('p', false);"), Json(c.without_selection)) << c.id;
      EXPECT_EQ(page_call(tab, "return rightClick('field', true);"), Json(c.in_field)) << c.id;
    }

    // A scroll right after the menu opens leaves it; one after the grace closes it.
    shell::WebView tab = *app.webview("web-both");
    EXPECT_EQ(page_call(tab, "window.shownAt = performance.now(); const opened = rightClick('p', true); "
                             "window.dispatchEvent(new Event('scroll')); window.dispatchEvent(new Event('blur')); "
                             "return [opened, menuShown()];"),
              (Json{true, true}));
    ASSERT_TRUE(wait_for_script(tab, "performance.now() - shownAt > 450"));
    EXPECT_EQ(page_call(tab, "window.dispatchEvent(new Event('scroll')); return menuShown();"), Json(false));
    // Escape closes it too.
    ASSERT_EQ(page_call(tab, "return rightClick('p', true);"), Json(true));
    EXPECT_EQ(page_call(tab, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); "
                             "return menuShown();"),
              Json(false));
  });
  EXPECT_EQ(status, 0);
}

} // namespace
