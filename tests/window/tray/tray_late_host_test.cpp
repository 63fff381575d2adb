// The tray when the desktop has no tray host and no notification server at start-up: the
// application still starts, closing "main" still hides it, and the icon appears as soon as a
// host starts, also again after the host restarts.
#include <cstdlib>
#include <filesystem>

#include "window/tray/tray_harness.h"
#include "support/temp_dir.h"

using namespace lunso;
using namespace lunso::shell;
using namespace lunso::shell::testing;
using namespace lunso::tray::testing;

TEST(TrayLateHost, TheIconAppearsWhenAHostStartsAndAgainAfterItRestarts) {
  lunso::test_support::TempDir made("lunso-tray-late");
  const std::filesystem::path dir = made.path();
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kListeningPage}}));
  tray::TrayDeps deps{[dir] { return std::optional(dir); }, bus_notifier(), config::Icon{}};
  int status = run_with_tray(std::move(b), std::move(deps), [&](App& app) {
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));
    app.call_main([&] { gtk_window_close(app.window("main")->gtk_window()); }, 5s);
    EXPECT_TRUE(eventually([&] { return !visible(app, "main"); })) << "hidden even with no tray to show";
    EXPECT_TRUE(app.window("main").has_value());

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "host starts" : "host restarts");
      BusThread desk;
      FakeWatcher watcher(desk);
      auto service = watcher.wait_for_item();
      ASSERT_TRUE(service.has_value()) << "the item did not register with the new host";
      // No picture configured: the item offers none rather than a broken one.
      auto pixmaps = desk.call(*service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
      ASSERT_TRUE(pixmaps.has_value()) << pixmaps.error();
      GVariant* boxed = g_variant_get_child_value(*pixmaps, 0);
      GVariant* value = g_variant_get_variant(boxed);
      EXPECT_EQ(g_variant_n_children(value), 0u);
      g_variant_unref(value);
      g_variant_unref(boxed);
      g_variant_unref(*pixmaps);
      if (round == 0) {
        auto activated = poke_item(desk, *service, "Activate");
        EXPECT_TRUE(activated.has_value()) << activated.error();
        EXPECT_TRUE(eventually([&] { return visible(app, "main"); }));
      }
    }
    app.exit(0);
  });
  EXPECT_EQ(status, 0);
}
