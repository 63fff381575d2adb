// The page channel with real input through the X server's test extension: a press in a tab
// reports "focus" to its window only; a selection and the ask button, and the menu's Ask and
// Copy, hand over the passage; a target "_blank" link asks for a new window; a mail link is not
// followed; a page opening the ask address by itself reports nothing; and one click asks for
// one new window at most.
#include <gtk/gtk.h>

#include "window/web/web_harness.h"
#include "window/xtest_input.h"

using namespace lunso;
using namespace lunso::web_testing;
using lunso::xinput::XTest;
using shell::testing::HttpServer;
using shell::testing::page_call;

namespace {

const char* kText = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0;font:20px sans-serif">
<p id="p" style="margin:60px 20px 20px">Lunso reads this passage carefully</p>
<a id="blank" href="/other" target="_blank" style="display:block;margin:20px">a new window</a>
<a id="mail" href="mailto:someone@example.org" style="display:block;margin:20px">write a mail</a>
<span id="fake" style="display:block;margin:20px" onclick="window.open('https://ask.lunso.invalid/#hello')">pretend</span>
<span id="mark" style="display:block;margin:20px" onclick="window.marked = (window.marked || 0) + 1">mark</span>
<script>
  window.copied = 0;
  document.addEventListener('copy', () => { window.copied += 1; });
</script>
</body></html>)HTML";

class Pointer {
 public:
  Pointer(shell::App& app, XTest& xtest) : m_app(app), m_xtest(xtest) {}

  void move(std::pair<int, int> at) {
    input([&](void* d) { m_xtest.motion(d, -1, at.first, at.second, 0); });
  }
  void press(unsigned button = 1) { input([&](void* d) { m_xtest.button(d, button, true, 0); }); }
  void release(unsigned button = 1) { input([&](void* d) { m_xtest.button(d, button, false, 0); }); }
  void click(std::pair<int, int> at, unsigned button = 1) {
    move(at);
    press(button);
    release(button);
  }

 private:
  template <typename F>
  void input(F&& fn) {
    m_xtest.send(m_app, fn);
    // The server and the toolkit see each step as its own event.
    m_app.call_main([] {}, 5s);
  }

  shell::App& m_app;
  XTest& m_xtest;
};

// The rectangle of an element of the tab's page, as [left, top, width, height].
std::array<int, 4> rect_of(const shell::WebView& tab, const std::string& selector) {
  Json r = page_call(tab, "const e = document.querySelector(" + Json(selector).dump() +
                              "); if (!e) return null; const b = e.getBoundingClientRect();"
                              " return [b.left, b.top, b.width, b.height];");
  if (!r.is_array()) return {0, 0, 0, 0};
  return {int(r[0].get<double>()), int(r[1].get<double>()), int(r[2].get<double>()), int(r[3].get<double>())};
}

std::pair<int, int> centre_of(shell::App& app, const shell::WebView& tab, const std::string& selector) {
  auto r = rect_of(tab, selector);
  return on_screen(app, tab.label(), r[0] + r[2] / 2, r[1] + r[3] / 2);
}

bool shown(const shell::WebView& tab, const std::string& element) {
  return wait_for_script(tab, "(() => { const h = document.querySelector('" + element +
                                  "'); return !!h && h.style.display === 'block'; })()",
                         10s);
}

// Opens a tab over a window that lies on top (the newest), where presses reach it.
shell::WebView open_tab(shell::App& app, const HttpServer& server, std::string& host_label, const Json& labels) {
  shell::WebView main = app.window("main")->webview();
  EXPECT_TRUE(wait_for_page(main));
  Json opened = invoke(main, "open_app_window", {{"route", "/a"}});
  host_label = opened.value("ok", "");
  shell::WebView host = app.window(host_label)->webview();
  EXPECT_TRUE(wait_for_page(host));
  Json args = open_args("t1", server.url("/text"), 0, 0, 600, 400);
  for (auto& [key, value] : labels.items()) args[key] = value;
  EXPECT_EQ(invoke(host, "web_open", args), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(wait_event(host, {{"kind", "load"}, {"id", "t1"}, {"url", server.url("/text")}, {"loading", false}}));
  shell::WebView tab = *app.webview("web-t1");
  EXPECT_TRUE(wait_for_script(tab, "document.readyState === 'complete'"));
  return tab;
}

TEST(WebChannel, FocusAskAndTheMenu) {
  XTest xtest;
  if (!xtest.ok()) GTEST_SKIP() << "no X test extension library";
  HttpServer server(std::map<std::string, std::string>{{"/text", kText}});
  int status = run_tabs([&](shell::App& app) {
    std::string label;
    shell::WebView tab = open_tab(app, server, label, {{"ask", "Ask"}, {"copy", "Copy"}});
    shell::WebView host = app.window(label)->webview();
    shell::WebView main = app.window("main")->webview();
    Pointer pointer(app, xtest);

    // A press in the tab tells its own window only.
    pointer.click(on_screen(app, "web-t1", 300, 380));
    EXPECT_TRUE(wait_event(host, {{"kind", "focus"}, {"id", "t1"}}));
    EXPECT_TRUE(events_of(main, "focus").empty());

    // A selection brings the ask button; its click hands the passage over.
    auto p = rect_of(tab, "#p");
    pointer.move(on_screen(app, "web-t1", p[0] + 1, p[1] + p[3] / 2));
    pointer.press();
    for (int i = 1; i <= 8; ++i) pointer.move(on_screen(app, "web-t1", p[0] + 1 + i * 30, p[1] + p[3] / 2));
    pointer.release();
    ASSERT_TRUE(shown(tab, "lunso-ask"));
    Json selected = page_call(tab, "return String(getSelection()).trim();");
    ASSERT_TRUE(selected.is_string() && !selected.get<std::string>().empty());
    pointer.click(centre_of(app, tab, "lunso-ask"));
    EXPECT_TRUE(wait_event(host, {{"kind", "ask"}, {"id", "t1"}, {"text", selected}}));
    EXPECT_TRUE(events_of(main, "ask").empty());
    // The passage goes to the app page, which takes the keyboard focus from the tab.
    bool focused = false;
    app.call_main([&] { focused = gtk_widget_is_focus(GTK_WIDGET(host.widget())); }, 5s);
    EXPECT_TRUE(focused);

    // The menu over the selection: Ask, then Copy (the page's own copy runs).
    auto menu_row = [&](int row) {
      auto m = rect_of(tab, "lunso-menu");
      return on_screen(app, "web-t1", m[0] + 30, m[1] + 4 + 30 * row + 15);
    };
    pointer.click(on_screen(app, "web-t1", p[0] + 20, p[1] + p[3] / 2), 3);
    ASSERT_TRUE(shown(tab, "lunso-menu"));
    pointer.click(menu_row(0));
    EXPECT_TRUE(eventually([&] { return events_of(host, "ask").size() == 2; }));
    pointer.click(on_screen(app, "web-t1", p[0] + 20, p[1] + p[3] / 2), 3);
    ASSERT_TRUE(shown(tab, "lunso-menu"));
    pointer.click(menu_row(1));
    EXPECT_TRUE(wait_for_script(tab, "window.copied >= 1", 10s));
    EXPECT_EQ(events_of(host, "ask").size(), 2u);
  });
  EXPECT_EQ(status, 0);
}

TEST(WebChannel, NewWindowsMailLinksAndForgedAddresses) {
  XTest xtest;
  if (!xtest.ok()) GTEST_SKIP() << "no X test extension library";
  HttpServer server(std::map<std::string, std::string>{{"/text", kText}, {"/other", "<!doctype html>other"}});
  int status = run_tabs([&](shell::App& app) {
    std::string label;
    shell::WebView tab = open_tab(app, server, label, Json::object());
    shell::WebView host = app.window(label)->webview();
    Pointer pointer(app, xtest);
    const std::string text = server.url("/text");
    const std::string other = server.url("/other");

    pointer.click(centre_of(app, tab, "#blank"));
    EXPECT_TRUE(wait_event(host, {{"kind", "newWindow"}, {"id", "t1"}, {"url", other}}));

    // A mail link is not followed; the press after it shows the page went on as it was.
    pointer.click(centre_of(app, tab, "#mail"));
    pointer.click(centre_of(app, tab, "#mark"));
    EXPECT_TRUE(wait_for_script(tab, "window.marked === 1", 10s));
    EXPECT_EQ(tab.url().value_or(""), text);

    // The page opening the ask address by itself reports nothing; the link after it does.
    pointer.click(centre_of(app, tab, "#fake"));
    pointer.click(centre_of(app, tab, "#blank"));
    EXPECT_TRUE(eventually([&] { return events_of(host, "newWindow").size() == 2; }));
    EXPECT_TRUE(events_of(host, "ask").empty());
    for (const auto& e : events_of(host, "newWindow")) EXPECT_EQ(e.value("url", ""), other);
  });
  EXPECT_EQ(status, 0);
}

// A click that asks for hundreds of windows reports one; the next click may ask again.
TEST(WebChannel, OneNewWindowPerClick) {
  XTest xtest;
  if (!xtest.ok()) GTEST_SKIP() << "no X test extension library";
  const char* flood = "<!doctype html><body style='margin:0'>"
                      "<div id='many' style='height:200px' onclick='for (let i = 0; i < 300; i++) "
                      "window.open(\"/w\" + i); window.done = (window.done || 0) + 1'>many</div></body>";
  HttpServer server(std::map<std::string, std::string>{{"/text", flood}});
  int status = run_tabs([&](shell::App& app) {
    std::string label;
    shell::WebView tab = open_tab(app, server, label, Json::object());
    shell::WebView host = app.window(label)->webview();
    Pointer pointer(app, xtest);
    pointer.click(centre_of(app, tab, "#many"));
    // Each request is handled before the page's next one: once the page is through, so are we.
    ASSERT_TRUE(wait_for_script(tab, "window.done === 1"));
    EXPECT_EQ(events_of(host, "newWindow").size(), 1u);
    pointer.click(centre_of(app, tab, "#many"));
    ASSERT_TRUE(wait_for_script(tab, "window.done === 2"));
    Json windows = events_of(host, "newWindow");
    ASSERT_EQ(windows.size(), 2u) << windows.size();
    for (const auto& e : windows) EXPECT_EQ(e.value("url", ""), server.url("/w0"));
  });
  EXPECT_EQ(status, 0);
}

} // namespace
