// Window wiring in the real shell: fitting a window into its monitor's work area, and files
// dropped onto app windows (a real drag through the X server) becoming the shared `Drops`.
#include "window/xtest_input.h"
#include <dlfcn.h>

#include "window/windows/windows_harness.h"

using namespace lunso;
using namespace lunso::windows_testing;

namespace {

using lunso::xinput::XTest;

shell::WindowConfig plain_window(std::string label, double width, double height, std::optional<double> x = {},
                                 std::optional<double> y = {}) {
  shell::WindowConfig w;
  w.label = std::move(label);
  w.url = shell::WindowUrl{shell::WindowUrl::Kind::App, "index.html"};
  w.width = width;
  w.height = height;
  w.x = x;
  w.y = y;
  w.visible = false;  // shown once wired, as new app windows are
  return w;
}

// Builds, wires and shows a window; answers its handle.
shell::Window open_wired(shell::App& app, shell::WindowConfig config) {
  auto window = app.create_window(std::move(config));
  EXPECT_TRUE(window) << window.error();
  os::wire_window(app, *window);
  (void)window->show();
  return *window;
}

TEST(WindowWiring, FitsIntoTheWorkAreaAndCentres) {
  int status = run_app([](shell::App& app) {
    ASSERT_TRUE(wait_for_page(app.window("main")->webview()));
    auto monitor = app.window("main")->current_monitor();
    ASSERT_TRUE(monitor && *monitor);
    shell::PhysicalSize area = (*monitor)->work_area_size;
    ASSERT_GT(area.width, 400u);

    shell::Window big = open_wired(app, plain_window("win-90", area.width, area.height));
    shell::PhysicalSize fitted{area.width - 76, area.height - 62};
    EXPECT_TRUE(eventually([&] { return big.inner_size().value_or(shell::PhysicalSize{}) == fitted; }));
    EXPECT_EQ(big.inner_size(), fitted);
    auto at = position_of(app, "win-90");
    EXPECT_EQ(at.first, (*monitor)->work_area_position.x + 38);
    EXPECT_EQ(at.second, (*monitor)->work_area_position.y + 31);

    // A window that fits stays as it is, where it is.
    shell::Window small = open_wired(app, plain_window("win-91", 400, 300, 100, 120));
    EXPECT_TRUE(eventually([&] { return small.is_visible().value_or(false); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(small.inner_size(), (shell::PhysicalSize{400, 300}));
    EXPECT_EQ(position_of(app, "win-91"), (std::pair{100, 120}));
  });
  EXPECT_EQ(status, 0);
}

// The files the drag source offers.
std::mutex g_offer_mutex;
std::vector<std::string> g_offer;

void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<std::string> uris;
  {
    std::lock_guard lock(g_offer_mutex);
    uris = g_offer;
  }
  std::vector<gchar*> list;
  for (auto& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

// What the X server and the toolkit have told of the source: shown on the screen, drags ended
// (dropped or let go of elsewhere, after the target, if any, has taken the data).
std::atomic<bool> g_source_shown{false};
std::atomic<int> g_drags_ended{0};

GtkWidget* make_source() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_files), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { ++g_drags_ended; }),
                   nullptr);
  gtk_widget_add_events(window, GDK_STRUCTURE_MASK);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     g_source_shown = true;
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  return window;
}

TEST(WindowWiring, DropsHoldTheLastDropOntoAnyAppWindow) {
  XTest xtest;
  if (!xtest.ok()) GTEST_SKIP() << "no X test extension library";
  int status = run_app([&](shell::App& app) {
    ASSERT_TRUE(wait_for_page(app.window("main")->webview()));
    auto drops = app.state().get<workspace::Drops>();
    ASSERT_TRUE(drops);
    // "main" is centred on the screen; this one sits in the free strip at its right.
    shell::Window win2 = open_wired(app, plain_window("win-2", 120, 400, 1790, 300));
    ASSERT_TRUE(wait_for_page(win2.webview()));
    GtkWidget* source = nullptr;
    app.call_main([&] { source = make_source(); }, 5s);
    ASSERT_TRUE(eventually([] { return g_source_shown.load(); })) << "the drag source never showed";

    auto input = [&](auto fn) {
      xtest.send(app, fn);
      std::this_thread::sleep_for(30ms);
    };
    auto move_to = [&](int x, int y) { input([&](void* d) { xtest.motion(d, -1, x, y, 0); }); };
    auto button = [&](bool press) { input([&](void* d) { xtest.button(d, 1, press, 0); }); };
    // Drags from the source to (x, y) in steps; drops there, or comes back and lets go over the source.
    auto drag = [&](int x, int y, bool drop) {
      move_to(60, 60);
      button(true);
      for (int i = 1; i <= 10; ++i) move_to(60 + i * 5, 60 + i * 5);  // past the drag threshold
      for (int i = 1; i <= 20; ++i) move_to(110 + (x - 110) * i / 20, 110 + (y - 110) * i / 20);
      std::this_thread::sleep_for(100ms);
      if (!drop) {
        for (int i = 1; i <= 20; ++i) move_to(x + (60 - x) * i / 20, y + (60 - y) * i / 20);
      }
      button(false);
    };
    auto offer = [](std::vector<std::string> uris) {
      std::lock_guard lock(g_offer_mutex);
      g_offer = std::move(uris);
    };

    offer({"file:///tmp/one.txt", "file:///tmp/two%20words.md", "file:///tmp/three.png"});
    drag(1850, 500, true);
    EXPECT_TRUE(eventually([&] { return drops->copy().size() == 3; }));
    EXPECT_EQ(drops->copy(), (std::vector<std::string>{"/tmp/one.txt", "/tmp/two words.md", "/tmp/three.png"}));

    offer({"file:///tmp/four.pdf"});
    drag(900, 600, true);
    EXPECT_TRUE(eventually([&] { return drops->copy().size() == 1; }));
    EXPECT_EQ(drops->copy(), (std::vector<std::string>{"/tmp/four.pdf"}));

    // Over a window and away again without dropping: nothing changes.
    offer({"file:///tmp/five.txt", "file:///tmp/six.txt"});
    drag(900, 600, false);
    EXPECT_TRUE(eventually([] { return g_drags_ended == 3; })) << "the third drag never ended: " << g_drags_ended;
    app.call_main([] {}, 5s);
    EXPECT_EQ(drops->copy(), (std::vector<std::string>{"/tmp/four.pdf"}));
    app.call_main([&] { gtk_widget_destroy(source); }, 5s);
  });
  EXPECT_EQ(status, 0);
}

} // namespace
