// The app windows in the real shell: the window commands called from the pages through the
// bridge, the windows they build, place and frame, and the close protocol with its real timer.
#include "window/windows/windows_harness.h"

using namespace lunso;
using namespace lunso::windows_testing;

namespace {

std::set<std::string> labels_of(const Json& reply) {
  std::set<std::string> out;
  for (const auto& l : reply.value("ok", Json::array())) out.insert(l.get<std::string>());
  return out;
}

Json ok(const Json& value) { return Json{{"ok", value}}; }

// The position that centres the window's content on its monitor's work area.
std::pair<int, int> centred_position(shell::App& app, const std::string& label) {
  std::pair<int, int> at{-1, -1};
  app.call_main(
      [&] {
        GtkWindow* w = app.window(label)->gtk_window();
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
        GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_window);
        GdkRectangle area;
        gdk_monitor_get_workarea(m, &area);
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        at = {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2};
      },
      5s);
  return at;
}

TEST(AppWindowsInTheShell, OpenListCloseAndFocus) {
  ToolkitWarnings::get();
  int status = run_app([](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));

    // A window per route, numbered from 1, showing the route's path of the interface.
    EXPECT_EQ(invoke(main, "open_app_window", {{"route", "/a"}}), ok("win-1"));
    ASSERT_TRUE(app.window("win-1"));
    shell::WebView win1 = app.window("win-1")->webview();
    ASSERT_TRUE(wait_for_page(win1));
    EXPECT_EQ(*win1.evaluate("location.href", {}, 5s), Json("lunso://localhost/a"));
    EXPECT_TRUE(eventually([&] { return app.window("win-1")->is_visible().value_or(false); }));
    EXPECT_EQ(invoke(main, "open_app_window", {{"route", "/a"}}), ok("win-2"));

    // Placed one step below and right of its opener (scale 1 here), which keeps its place.
    auto main_at = position_of(app, "main");
    auto win1_at = position_of(app, "win-1");
    EXPECT_EQ(main_at, centred_position(app, "main"));
    EXPECT_EQ(win1_at, (std::pair{main_at.first + 32, main_at.second + 32}));

    // A page that a window shows already brings that window forward.
    EXPECT_EQ(invoke(main, "set_window_route", {{"route", "/node/abc"}}), ok(nullptr));
    EXPECT_EQ(invoke(win1, "open_app_window", {{"route", "/node/abc?x=1"}}), ok("main"));
    EXPECT_EQ(invoke(main, "open_app_window", {{"route", "/b"}}), ok("win-4"));
    EXPECT_EQ(invoke(main, "open_app_window", {{"route", "//x"}}), (Json{{"err", "badRoute"}}));
    EXPECT_EQ(labels_of(invoke(main, "app_window_labels")), (std::set<std::string>{"main", "win-1", "win-2", "win-4"}));

    // Each new window wears the frame: the class and an empty, hidden title bar.
    app.call_main(
        [&] {
          GtkWindow* w = app.window("win-1")->gtk_window();
          ASSERT_TRUE(w);
          EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(w)), "lunso-frame"));
          GtkWidget* bar = gtk_window_get_titlebar(w);
          ASSERT_TRUE(bar && GTK_IS_BOX(bar));
          GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
          EXPECT_EQ(children, nullptr);
          g_list_free(children);
          EXPECT_FALSE(gtk_widget_get_visible(bar));
          EXPECT_TRUE(gtk_widget_get_no_show_all(bar));
        },
        5s);

    // The close protocol: win-1 keeps itself open, win-2 does not answer.
    shell::WebView win2 = app.window("win-2")->webview();
    ASSERT_TRUE(wait_for_page(win2));
    win1.evaluate("window.__lunso.listen('window-closing', () => window.__lunso.invoke('keep_app_window_open')), 1", {},
                  5s);
    auto start = std::chrono::steady_clock::now();
    app.call_main(
        [&] {
          gtk_window_close(app.window("win-1")->gtk_window());
          gtk_window_close(app.window("win-2")->gtk_window());
        },
        5s);
    std::this_thread::sleep_until(start + 1500ms);
    EXPECT_TRUE(app.window("win-2")) << "closed before its page had its time";
    EXPECT_EQ(page_events(win2), (Json::array({Json::array({"window-closing", nullptr})})));
    EXPECT_EQ(page_events(main), Json::array()) << "only the closing window is told";
    EXPECT_TRUE(eventually([&] { return !app.window("win-2"); }, 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
    std::this_thread::sleep_until(start + 4500ms);
    EXPECT_TRUE(app.window("win-1"));
    EXPECT_EQ(page_events(win1), (Json::array({Json::array({"window-closing", nullptr})})));
    EXPECT_EQ(labels_of(invoke(main, "app_window_labels")), (std::set<std::string>{"main", "win-1", "win-4"}));

    // Closing from the page itself is immediate.
    shell::WebView win4 = app.window("win-4")->webview();
    ASSERT_TRUE(wait_for_page(win4));
    // The answer comes before the window goes, but too late for its page to read it.
    win4.evaluate("window.__lunso.invoke('close_app_window'), 1", {}, 5s);
    EXPECT_TRUE(eventually([&] { return !app.window("win-4"); }, 1s));
    EXPECT_EQ(invoke(main, "close_app_window"), ok(nullptr));
    EXPECT_TRUE(app.window("main"));

    for (std::string label : {"win-", "web-1", "win-2", "win-4"}) {
      EXPECT_EQ(invoke(main, "focus_app_window", {{"label", label}}), ok(false)) << label;
    }
    EXPECT_EQ(invoke(main, "focus_app_window", {{"label", "win-1"}}), ok(true));
  });
  EXPECT_EQ(status, 0);
  for (const auto& m : ToolkitWarnings::get().messages()) ADD_FAILURE() << "toolkit warning: " << m;
}

} // namespace
