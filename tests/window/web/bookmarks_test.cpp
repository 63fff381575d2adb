// Bookmarks with real input in a saved page: Ctrl+D hands the place over with "key" and the
// keyboard to the app page, the menu's bookmark entry with the right-clicked point too.
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <fstream>

#include "desktop/vault/vault_state.h"
#include "desktop/web/eval.h"
#include "desktop/web/saved.h"
#include "support/temp_dir.h"
#include "window/web/web_harness.h"
#include "window/xtest_input.h"

using namespace lunso;
using namespace lunso::web_testing;
using xinput::XTest;

namespace {

// Checks bookmarks by two routes that end in the same event. The first test sends X input to a
// saved page's tab and reads the payloads gathered in the hosting window's page; the second saves
// a live page, opens the copy and calls the capture and scroll commands directly. In both, the
// listener is installed before the tab opens, because marks() reads only what has already been
// pushed.
const char* kSaved =
    "<!doctype html><html><head><title>Marked page</title></head><body style='margin:0'>"
    "<h1 style='margin:0'>Heading one</h1><p id='p' style='margin:40px 0'>A paragraph to bookmark here</p>"
    "</body></html>";

// Runs `fn` with the X display on the main thread, then lets the toolkit see the event.
template <typename F>
void x_input(shell::App& app, XTest& xtest, F&& fn) {
  xtest.send(app, fn);
  // An empty call gives the main loop a turn, so the next input is not sent before this one had a
  // chance to be handled.
  app.call_main([] {}, 5s);
}

// Takes screen coordinates, as on_screen gives them. The pointer has to be in place before the
// press, so motion, press and release are sent one by one, with a main loop turn after each.
void click(shell::App& app, XTest& xtest, std::pair<int, int> at, unsigned button) {
  x_input(app, xtest, [&](void* d) { xtest.motion(d, -1, at.first, at.second, 0); });
  x_input(app, xtest, [&](void* d) { xtest.button(d, button, true, 0); });
  x_input(app, xtest, [&](void* d) { xtest.button(d, button, false, 0); });
}

// A failed evaluation and a missing list both read as an empty array, so callers can poll this
// with eventually and print it when a wait fails.
Json marks(const shell::WebView& page) {
  auto r = page.evaluate("window.__marks || []", {}, 5s);
  return r ? *r : Json::array();
}

TEST(WebBookmarks, ShortcutAndMenuInASavedPage) {
  XTest xtest;
  // The key functions are tested apart from ok(), since the shortcut half cannot run without them.
  if (!xtest.ok() || !xtest.key || !xtest.keycode) GTEST_SKIP() << "no X test extension library";
  lunso::test_support::TempDir made("lunso-marks");
  ASSERT_FALSE(made.path().empty());
  const std::string& root = made.path();
  const std::string ws = root + "/ws";
  ASSERT_EQ(g_mkdir_with_parents((ws + "/Websites").c_str(), 0700), 0);
  // The stream is a temporary that closes at the end of the statement, so the whole page is on
  // disk before the tab opens it.
  std::ofstream(ws + "/Websites/p.html") << kSaved;
  vault::VaultConfig config;
  config.wiki_root = root;
  config.sources_root = root;
  config.workspace = ws;
  vault::VaultState vault(root + "/desktop.json", config);

  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    // A window on top (the newest), where presses reach the tab.
    std::string label = invoke(main, "open_app_window", {{"route", "/a"}}).value("ok", "");
    shell::WebView host = app.window(label)->webview();
    ASSERT_TRUE(wait_for_page(host));
    // Only the window that will host the tab gets the list and the listener; the last check in
    // this run relies on "main" having neither.
    ASSERT_TRUE(host.evaluate("window.__marks = []; window.__lunso.listen('web-bookmark', (e) => "
                              "window.__marks.push(e.payload)); true", {}, 5s));
    auto tabs = os::shell_tab_host()(app);
    // The path is relative to the workspace, where the file was written above. The id "b1" gives
    // the webview the label "web-b1", used from here on.
    ASSERT_TRUE(web::open_saved_page(tabs.get(), vault, label, "b1", "Websites/p.html", {0, 0, 600, 400},
                                     web::Labels{"Copy", std::nullopt, std::string("Bookmark here")}));
    shell::WebView tab = *app.webview("web-b1");
    // The protocol is tested too, because a blank first document could also report itself
    // complete.
    ASSERT_TRUE(wait_for_script(tab, "location.protocol === 'file:' && document.readyState === 'complete'"));
    // The flag lives in the program's own world, so it is read there. It has to be set before any
    // key is sent, or nothing would be listening for Ctrl+D.
    ASSERT_EQ(web::webview_eval(*tabs, "web-b1", "window.__lunsoBookmarkKeys === true", web::World::Lunso, 10s), Json(true));

    // A press in the page gives it the keys; then Ctrl+D.
    click(app, xtest, on_screen(app, "web-b1", 300, 300), 1);
    unsigned ctrl = 0;
    x_input(app, xtest, [&](void* d) {
      // Keycodes depend on the keyboard in use, so they are looked up from the keysyms for left
      // Control and "d". Control goes down first and up last, so that "d" arrives with it held.
      ctrl = xtest.keycode(d, 0xffe3);
      unsigned d_key = xtest.keycode(d, 0x64);
      xtest.key(d, ctrl, true, 0);
      xtest.key(d, d_key, true, 0);
      xtest.key(d, d_key, false, 0);
      xtest.key(d, ctrl, false, 0);
    });
    ASSERT_TRUE(eventually([&] { return marks(host).size() == 1; }, 10s)) << marks(host).dump();
    // The place goes to the app page, which takes the keyboard from the tab.
    EXPECT_TRUE(eventually([&] {
      bool focused = false;
      // This asks which widget has the focus inside its own window, so the answer does not depend
      // on the window manager making that window active.
      app.call_main([&] { focused = gtk_widget_is_focus(GTK_WIDGET(host.widget())); }, 5s);
      return focused;
    }));
    Json mark = marks(host)[0];
    EXPECT_EQ(mark["id"], "b1");
    EXPECT_EQ(mark["key"], true);
    EXPECT_EQ(mark["title"], "Marked page");
    // Nothing is selected and no point is given, so the quote is the first text in view, the
    // heading.
    EXPECT_EQ(mark["quote"], "Heading one");
    EXPECT_FALSE(mark.contains("point"));

    // The menu's bookmark entry, over the paragraph.
    Json r = *tab.evaluate("(() => { const b = document.getElementById('p').getBoundingClientRect();"
                           " return [b.left + 5, b.top + b.height / 2]; })()", {}, 5s);
    // Whole pixels are kept because the same two numbers are expected back in the payload. The
    // body has no margin, so the paragraph starts at 0 and px is 5.
    int px = int(r[0].get<double>()), py = int(r[1].get<double>());
    click(app, xtest, on_screen(app, "web-b1", px, py), 3);
    // The menu is an element in the page, so its box can be measured only once it is displayed.
    ASSERT_TRUE(wait_for_script(tab, "(() => { const m = document.querySelector('lunso-menu');"
                                     " return !!m && m.style.display === 'block'; })()", 10s));
    Json m = *tab.evaluate("(() => { const b = document.querySelector('lunso-menu').getBoundingClientRect();"
                           " return [b.left, b.top, b.width, b.height]; })()", {}, 5s);
    // Aims at the middle of the menu: a left edge of 5 and a width of 120 would give x = 65. That
    // the press met the bookmark entry shows only in the second mark.
    click(app, xtest,
          on_screen(app, "web-b1", int(m[0].get<double>() + m[2].get<double>() / 2),
                    int(m[1].get<double>() + m[3].get<double>() / 2)),
          1);
    ASSERT_TRUE(eventually([&] { return marks(host).size() == 2; }, 10s)) << marks(host).dump();
    mark = marks(host)[1];
    // The menu route sets "key" as well, so what tells it from the shortcut is the point.
    EXPECT_EQ(mark["key"], true);
    EXPECT_EQ(shell::testing::unordered(mark["point"]), shell::testing::unordered(Json{{"x", px}, {"y", py}}));
    // "A paragraph" is 11 characters long; how far the quote runs beyond that is left open.
    EXPECT_EQ(mark["quote"].get<std::string>().substr(0, 11), "A paragraph");
    EXPECT_EQ(mark["heading"], "Heading one");
    // Only the window hosting the tab hears of it.
    EXPECT_EQ(main.evaluate("typeof window.__marks", {}, 5s), Json("undefined"));
  });
  EXPECT_EQ(status, 0);
}

// Elements named like the document's own properties stand in for them on the document: the
// bookmark script reads the document through its own functions, and a saved page with such
// names still takes and finds its places.
TEST(WebBookmarks, NamedElementsDoNotStandInForTheDocument) {
  lunso::test_support::TempDir made("lunso-marks");
  ASSERT_FALSE(made.path().empty());
  const std::string ws = made.path() + "/ws";
  ASSERT_EQ(g_mkdir_with_parents(ws.c_str(), 0700), 0);
  vault::VaultConfig config;
  config.wiki_root = made.path();
  config.sources_root = made.path();
  config.workspace = ws;
  // Shared, because the setup function at the end of the run captures it and hands it to the
  // application's state.
  auto vault = std::make_shared<vault::VaultState>(made.path() + "/desktop.json", config);
  std::string names;
  for (const char* name : {"createTreeWalker", "createRange", "querySelectorAll", "body", "documentElement",
                           "scrollingElement", "title", "caretRangeFromPoint", "caretPositionFromPoint"}) {
    // An img becomes a property of the document through its name attribute alone, which most
    // elements do not.
    names += std::string("<img name='") + name + "' width='1' height='1'>";
  }
  // The tall block makes the page longer than the 300 pixel tab, so there is room to scroll.
  WebServer server({{"/named", {"text/html", "<!doctype html><html><head><title>Named</title></head><body>"
                                             "<h1>Heading one</h1><p>A paragraph to find again</p>" + names +
                                             "<div style='height:3000px'></div></body></html>"}}});
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        ASSERT_TRUE(main.evaluate("window.__marks = []; window.__lunso.listen('web-bookmark', (e) => "
                                  "window.__marks.push(e.payload)); true", {}, 5s));
        ASSERT_EQ(invoke(main, "web_open", open_args("live", server.url("/named"))), (Json{{"ok", nullptr}}));
        ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "live"}, {"url", server.url("/named")}, {"loading", false}}));
        Json saved = invoke(main, "web_save", {{"id", "live"}, {"title", "Named"}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        // The path comes from the answer to web_save, so the test does not depend on how the saved
        // file is named.
        Json args{{"id", "s1"}, {"path", saved["ok"]["path"]}, {"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}};
        ASSERT_EQ(invoke(main, "web_open_file", args), (Json{{"ok", nullptr}}));
        ASSERT_TRUE(eventually([&] {
          // Matched by id and loading state alone, since the address of the saved copy is not
          // spelled out here.
          for (const auto& e : events_of(main, "load")) {
            if (e["id"] == "s1" && e["loading"] == false) return true;
          }
          return false;
        }, 15s));
        EXPECT_EQ(invoke(main, "web_bookmark_capture", {{"id", "s1"}}), (Json{{"ok", nullptr}}));
        // The command's answer carries no bookmark; that comes separately as an event, so it is
        // waited for.
        ASSERT_TRUE(eventually([&] { return marks(main).size() == 1; }, 10s));
        // A plain document.title would give the image named "title" here, not this text.
        EXPECT_EQ(marks(main)[0]["title"], "Named");
        EXPECT_EQ(marks(main)[0]["quote"], "Heading one");
        // The quote is only the start of the paragraph's text, and true says that the place was
        // found.
        EXPECT_EQ(invoke(main, "web_bookmark_scroll", {{"id", "s1"}, {"y", 0}, {"ratio", 0.5}, {"quote", "A paragraph to find"}}),
                  (Json{{"ok", true}}));
      },
      90s, [vault](shell::Builder& b) { b.state().manage(vault); });
  EXPECT_EQ(status, 0);
}

} // namespace
