// The main window has no title bar: the page starts a move when the mouse goes down on its own
// title area. A real press through the X server's test extension, the page's call, and the
// window following the pointer until the button is released.
#include "window/xtest_input.h"
#include <dlfcn.h>
#include <gtk/gtk.h>

#include "plugins/window_cmds.h"
#include "window/plugins/plugin_page.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::testing;

namespace {

using lunso::xinput::XTest;

// The bar is 60 pixels high and starts at the top of the page. `dragged` is null until the command
// has been answered, then holds "ok" or the text of the rejection.
const char* kTitleBar = R"HTML(<!doctype html><html><body style="margin:0;height:100vh">
<div id="bar" style="height:60px;background:#ccd"></div>
<script>
  window.dragged = null;
  document.getElementById('bar').addEventListener('mousedown', () => {
    window.__lunso.invoke('plugin:window|start_dragging').then(() => { window.dragged = 'ok'; },
                                                              (e) => { window.dragged = String(e); });
  });
</script></body></html>)HTML";

TEST(WindowDrag, ThePageMovesTheWindowWhileTheButtonIsHeld) {
  XTest xtest;
  // Without the extension library no real input can be made, so the test is skipped and does not
  // fail.
  if (!xtest.ok()) GTEST_SKIP() << "no X test extension library";
  Builder b;
  WindowConfig w = test_window("main");
  w.x = 300;
  w.y = 200;
  // Without a frame the page begins at the window's outer corner, so a press 20 pixels below the
  // top lands on the bar.
  w.decorations = false;
  b.window(w).assets(memory_assets({{"/index.html", kTitleBar}}));
  b.access_check(program_access());
  b.plugin(make_window_plugin());
  Json dragged;
  PhysicalPosition before, after;
  int status = run_scenario(std::move(b), [&](App& app) {
    auto view = app.webview("main");
    ASSERT_TRUE(view && wait_for_page(*view));
    before = app.window("main")->outer_position().value_or(PhysicalPosition{});
    // The pause after each event gives the window system and the page time to handle it before the
    // next one comes.
    auto input = [&](auto fn) {
      xtest.send(app, fn);
      std::this_thread::sleep_for(30ms);
    };
    auto move_to = [&](int x, int y) { input([&](void* d) { xtest.motion(d, -1, x, y, 0); }); };
    auto button = [&](bool press) { input([&](void* d) { xtest.button(d, 1, press, 0); }); };
    move_to(before.x + 100, before.y + 20);
    button(true);
    // The pointer must not move until the drag has been accepted, or part of the way would be lost
    // before the window follows.
    EXPECT_TRUE(wait_for_script(*view, "window.dragged !== null"));
    dragged = page_call(*view, "return window.dragged;");
    // Ten steps of 10 by 8 pixels move the pointer 100 to the right and 80 down in total, and the
    // window must move by the same amount.
    for (int i = 1; i <= 10; ++i) move_to(before.x + 100 + i * 10, before.y + 20 + i * 8);
    button(false);
    // The last move can take effect after the release, so the position is read for up to about 2
    // seconds and the loop stops early at the target.
    for (int i = 0; i < 100; ++i) {
      after = app.window("main")->outer_position().value_or(PhysicalPosition{});
      if (after.x == before.x + 100 && after.y == before.y + 80) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dragged, Json("ok"));
  EXPECT_EQ(after.x - before.x, 100);
  EXPECT_EQ(after.y - before.y, 80);
}

} // namespace
