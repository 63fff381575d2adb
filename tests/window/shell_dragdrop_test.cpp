// Files dragged onto an app window: a real drag from another window of this process, driven
// through the X server, reaches the window-event hook and the web view's listeners.
#include "window/xtest_input.h"
#include <dlfcn.h>

#include "shell/app_impl.h"
#include "window/shell_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

// The X display behind GDK, without the X headers (their names clash with ours).

namespace {

using lunso::xinput::XTest;

// Plays a real mouse drag from a GTK window that offers two files onto the shell's window and
// checks what was reported. The window-event hook and the web view's listener both write to one
// Recorded, which the scenario thread polls under its mutex. The first pass ends in a drop; the
// second crosses the window and comes back out, and the record is cleared in between so that each
// pass is judged alone. Pointer steps are spaced out in time, because the drag is followed by the
// main loop and not by the thread that sends them.
const char* kDropPage = "<!doctype html><html><body style='margin:0;height:100vh'>drop here</body></html>";

// The two lists are kept apart so that they can be compared. last_over shows how far the drag has
// really got, which may lag behind the pointer.
struct Recorded {
  std::mutex m;
  std::vector<std::string> window_kinds;
  std::vector<std::string> view_kinds;
  std::vector<std::string> dropped;
  PhysicalPosition drop_position;
  PhysicalPosition last_over;
};

const char* kind_name(DragDropKind k) {
  switch (k) {
    case DragDropKind::Enter: return "enter";
    case DragDropKind::Over: return "over";
    case DragDropKind::Drop: return "drop";
    case DragDropKind::Leave: return "leave";
  }
  return "?";
}

// Called when the drop side asks for the data. The list must end with a null pointer. The URIs are
// percent-encoded, while the test expects decoded paths: "a%20b.txt" arrives as "a b.txt".
void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {"file:///tmp/a%20b.txt", "file:///tmp/%E4%B8%AD.md", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// A window outside the shell that offers two files for dragging.
GtkWidget* make_source() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  // An event box has a window of its own for input, so it can receive the button press that starts
  // a drag.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_files), nullptr);
  gtk_widget_show_all(window);
  return window;
}

} // namespace

TEST(ShellDragDrop, DroppedFilesReachTheWindowAndItsWebView) {
  auto rec = std::make_shared<Recorded>();
  Builder b;
  WindowConfig w = test_window("main");
  // Places the window clear of the source, which covers 0 to 120 in both directions. It also fixes
  // the expected position: the pointer at 520,320 less the origin 300,100 is 220,220.
  w.x = 300;
  w.y = 100;
  b.window(w).assets(memory_assets({{"/index.html", kDropPage}}));
  b.on_window_event([rec](App&, const Window&, WindowEvent& e) {
    if (e.kind() != WindowEvent::Kind::DragDrop) return;
    std::lock_guard lock(rec->m);
    rec->window_kinds.push_back(kind_name(e.drag_drop.kind));
    if (e.drag_drop.kind == DragDropKind::Over) rec->last_over = e.drag_drop.position;
    if (e.drag_drop.kind == DragDropKind::Drop) {
      rec->dropped = e.drag_drop.paths;
      rec->drop_position = e.drag_drop.position;
    }
  });
  int status = run_scenario(std::move(b), [&](App& app) {
    WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    // Registered before the drag begins, so that both lists start with the same "enter".
    main.on_drag_drop([rec](const DragDrop& d) {
      std::lock_guard lock(rec->m);
      rec->view_kinds.push_back(kind_name(d.kind));
    });
    GtkWidget* source = nullptr;
    // GTK widgets have to be made on the main thread. The pause after it gives the window time to
    // appear under the pointer before the button goes down.
    app.call_main([&] { source = make_source(); }, 5s);
    std::this_thread::sleep_for(300ms);

    XTest xtest;
    if (!xtest.ok()) GTEST_SKIP() << "no X test extension library";
    auto input = [&](auto fn) {
      xtest.send(app, fn);
      std::this_thread::sleep_for(30ms);
    };
    auto move_to = [&](int x, int y) { input([&](void* d) { xtest.motion(d, -1, x, y, 0); }); };
    auto button = [&](bool press) { input([&](void* d) { xtest.button(d, 1, press, 0); }); };
    move_to(60, 60);
    button(true);
    for (int i = 1; i <= 10; ++i) move_to(60 + i * 5, 60 + i * 5);  // past the drag threshold
    // Runs from 130,120 to 510,310 and first touches the shell's window at step 10, at 310,210.
    for (int i = 1; i <= 20; ++i) move_to(110 + i * 20, 110 + i * 10);  // onto the shell's window
    move_to(520, 320);
    // A loaded machine can merge the last motions: release only once the drag has reached the
    // final point, nudging the pointer there again if it has not.
    auto over_final = [&] {
      std::lock_guard lock(rec->m);
      return rec->last_over == PhysicalPosition{220, 220};
    };
    // Each round waits before it looks again. The nudge goes one pixel away and back, since moving
    // to the point where the pointer already is would report no motion.
    for (int attempt = 0; attempt < 5 && !over_final(); ++attempt) {
      std::this_thread::sleep_for(200ms);
      if (over_final()) break;
      move_to(521, 321);
      move_to(520, 320);
    }
    std::this_thread::sleep_for(100ms);
    button(false);

    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(rec->m);
        // The lock is released before the sleep, so the hook can record the drop in the meantime.
        if (!rec->dropped.empty()) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    {
      std::lock_guard lock(rec->m);
      EXPECT_EQ(rec->dropped, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/\xe4\xb8\xad.md"}));
      ASSERT_FALSE(rec->window_kinds.empty());
      EXPECT_EQ(rec->window_kinds.front(), "enter");
      EXPECT_EQ(rec->window_kinds.back(), "drop");
      EXPECT_EQ(std::count(rec->window_kinds.begin(), rec->window_kinds.end(), "leave"), 0)
          << "the toolkit's leave before a drop is not a leave";
      EXPECT_EQ(rec->view_kinds, rec->window_kinds) << "the web view's listeners see the same drag";
      EXPECT_EQ(rec->drop_position, (PhysicalPosition{220, 220})) << "in the web view, physical pixels";
      // Without this the wait for the second drag would start from old entries, and its "enter"
      // would not be the first.
      rec->window_kinds.clear();
      rec->view_kinds.clear();
      rec->dropped.clear();
    }

    // Over the window and back out again: a leave, no drop.
    move_to(60, 60);
    button(true);
    for (int i = 1; i <= 10; ++i) move_to(60 + i * 5, 60 + i * 5);
    for (int i = 1; i <= 10; ++i) move_to(110 + i * 40, 110 + i * 20);
    // The way in reached 510,310. These steps go back to 60,60, leave the shell's window at step 5
    // (285,185), and the button is let go over the source.
    for (int i = 1; i <= 10; ++i) move_to(510 - i * 45, 310 - i * 25);
    button(false);
    end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(rec->m);
        if (!rec->window_kinds.empty() && rec->window_kinds.back() == "leave") break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Done before the lock is taken. The hook takes the same mutex, so holding it while waiting
    // for the main thread could leave both stuck until the time limit.
    app.call_main([&] { gtk_widget_destroy(source); }, 5s);

    std::lock_guard lock(rec->m);
    ASSERT_FALSE(rec->window_kinds.empty());
    EXPECT_EQ(rec->window_kinds.front(), "enter");
    EXPECT_EQ(rec->window_kinds.back(), "leave");
    EXPECT_EQ(std::count(rec->window_kinds.begin(), rec->window_kinds.end(), "drop"), 0);
    EXPECT_TRUE(rec->dropped.empty());
  });
  EXPECT_EQ(status, 0);
}
