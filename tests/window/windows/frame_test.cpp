// The window frame under a real window manager: the frame of "main" (wired while it is already
// on screen), the style sheet as GTK resolves it, and "window-frame-flush" as the window is
// maximized, made full screen, restored, minimized, focused and tiled.
#include "window/windows/windows_harness.h"

using namespace lunso;
using namespace lunso::windows_testing;

namespace {

// The corner radius GTK resolves for the decoration of a window with these style classes.
int decoration_radius(std::initializer_list<const char*> classes) {
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_set_object_name(path, 0, "window");
  for (const char* c : classes) gtk_widget_path_iter_add_class(path, 0, c);
  gtk_widget_path_append_type(path, G_TYPE_NONE);
  gtk_widget_path_iter_set_object_name(path, 1, "decoration");
  GtkStyleContext* context = gtk_style_context_new();
  gtk_style_context_set_screen(context, gdk_screen_get_default());
  gtk_style_context_set_path(context, path);
  GValue value = G_VALUE_INIT;
  gtk_style_context_get_property(context, "border-radius", GTK_STATE_FLAG_NORMAL, &value);
  int radius = -1;
  if (G_VALUE_HOLDS_INT(&value)) radius = g_value_get_int(&value);
  g_value_unset(&value);
  g_object_unref(context);
  gtk_widget_path_unref(path);
  return radius;
}

std::uint32_t state_of(shell::App& app) {
  std::uint32_t state = 0;
  app.call_main(
      [&] {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(app.window("main")->gtk_window()));
        state = w ? gdk_window_get_state(w) : 0;
      },
      5s);
  return state;
}

// The flush payloads the page has received so far.
std::vector<bool> flushes(const shell::WebView& view) {
  std::vector<bool> out;
  for (const auto& e : page_events(view)) {
    if (e[0] == "window-frame-flush") out.push_back(e[1].get<bool>());
  }
  return out;
}

// Hands the window a state change as the toolkit reports it (tiling has no protocol this window
// manager speaks).
void report_state(shell::App& app, GdkWindowState new_state, GdkWindowState changed) {
  app.call_main(
      [&] {
        GtkWidget* widget = GTK_WIDGET(app.window("main")->gtk_window());
        GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
        event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        event->window_state.new_window_state = new_state;
        event->window_state.changed_mask = changed;
        gtk_widget_event(widget, event);
        gdk_event_free(event);
      },
      5s);
}

TEST(WindowFrame, FrameStyleAndFlushes) {
  ToolkitWarnings::get();
  WindowManager wm;
  if (!wm.started()) GTEST_SKIP() << "no window manager (openbox) installed";
  int status = run_app([](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_TRUE(eventually([&] { return *app.call_main([] { return WindowManager::present(); }, 5s); }, 10s));

    app.call_main(
        [&] {
          GtkWindow* w = app.window("main")->gtk_window();
          EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(GTK_WIDGET(w)), "lunso-frame"));
          GtkWidget* bar = gtk_window_get_titlebar(w);
          ASSERT_TRUE(bar && GTK_IS_BOX(bar));
          EXPECT_FALSE(gtk_widget_get_visible(bar));
          EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));

          // The style sheet is installed for the screen and outranks the theme.
          EXPECT_EQ(decoration_radius({"lunso-frame", "csd"}), 12);
          for (const char* square : {"maximized", "fullscreen", "tiled", "tiled-top", "tiled-bottom", "tiled-left",
                                     "tiled-right"}) {
            EXPECT_EQ(decoration_radius({"lunso-frame", "csd", square}), 0) << square;
          }
          EXPECT_NE(decoration_radius({"csd"}), 12) << "only windows with the class are rounded by us";
        },
        5s);

    auto wait_state = [&](std::uint32_t bits, bool on) {
      return eventually([&] { return ((state_of(app) & bits) != 0) == on; }, 5s);
    };
    auto settle = [] { std::this_thread::sleep_for(400ms); };

    app.call_main([&] { gtk_window_maximize(app.window("main")->gtk_window()); }, 5s);
    ASSERT_TRUE(wait_state(GDK_WINDOW_STATE_MAXIMIZED, true));
    settle();
    EXPECT_EQ(flushes(main), (std::vector<bool>{true}));

    // Maximized to full screen is one change of state, square to square.
    app.call_main([&] { gtk_window_fullscreen(app.window("main")->gtk_window()); }, 5s);
    ASSERT_TRUE(wait_state(GDK_WINDOW_STATE_FULLSCREEN, true));
    settle();
    EXPECT_EQ(flushes(main), (std::vector<bool>{true}));

    // Back to a normal window. On the way the window manager may pass through other states (it
    // drops full screen before it maximizes again): each switch of shape is told as it happens.
    app.call_main([&] { gtk_window_unfullscreen(app.window("main")->gtk_window()); }, 5s);
    ASSERT_TRUE(wait_state(GDK_WINDOW_STATE_FULLSCREEN, false));
    settle();
    app.call_main([&] { gtk_window_unmaximize(app.window("main")->gtk_window()); }, 5s);
    ASSERT_TRUE(wait_state(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN, false));
    settle();
    std::vector<bool> seen = flushes(main);
    ASSERT_GE(seen.size(), 2u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 == 0) << "flush " << i << " repeats a shape";
    EXPECT_FALSE(seen.back());

    app.call_main([&] { gtk_window_iconify(app.window("main")->gtk_window()); }, 5s);
    ASSERT_TRUE(wait_state(GDK_WINDOW_STATE_ICONIFIED, true));
    app.call_main([&] { gtk_window_deiconify(app.window("main")->gtk_window()); }, 5s);
    ASSERT_TRUE(wait_state(GDK_WINDOW_STATE_ICONIFIED, false));
    app.call_main([&] { gtk_window_present(app.window("main")->gtk_window()); }, 5s);
    settle();
    EXPECT_EQ(flushes(main), seen) << "minimizing and focusing keep the shape";

    auto left = static_cast<GdkWindowState>(GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_LEFT_TILED);
    report_state(app, left, left);
    report_state(app, static_cast<GdkWindowState>(0), left);
    settle();
    seen.insert(seen.end(), {true, false});
    EXPECT_EQ(flushes(main), seen);
  });
  EXPECT_EQ(status, 0);
  for (const auto& m : ToolkitWarnings::get().messages()) ADD_FAILURE() << "toolkit warning: " << m;
}

} // namespace
