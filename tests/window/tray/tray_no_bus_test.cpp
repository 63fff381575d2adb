// Without any session bus no desktop can show the icon, but the application must still start,
// and closing "main" still only hides it.
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "window/tray/tray_harness.h"
#include "support/temp_dir.h"

using namespace lunso;
using namespace lunso::shell;
using namespace lunso::shell::testing;
using namespace lunso::tray::testing;

// Gives the session bus an address that cannot be used before the application runs, then checks
// the outcome in three places: window visibility inside the run, the exit status after it, and a
// log line caught by a sink.
TEST(TrayNoBus, TheApplicationStartsAndMainStillHides) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  std::atomic<bool> told{false};
  base::log::set_sink([&](base::log::Level, std::string_view text) {
    if (text.starts_with("[tray] no session bus")) told = true;
  });
  lunso::test_support::TempDir made("lunso-tray-nobus");
  const std::filesystem::path dir = made.path();
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kListeningPage}}));
  tray::TrayDeps deps{[dir] { return std::optional(dir); }, bus_notifier(), config::default_window_icon()};
  int status = run_with_tray(std::move(b), std::move(deps), [&](App& app) {
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));
    app.call_main([&] { gtk_window_close(app.window("main")->gtk_window()); }, 5s);
    EXPECT_TRUE(eventually([&] { return !visible(app, "main"); }));
    // Hidden and closed look alike to the visibility check, so the window must also still be found
    // by its label.
    EXPECT_TRUE(app.window("main").has_value());
    app.exit(0);
  });
  // The sink holds a reference to told, so it is replaced while that local still exists.
  base::log::set_sink({});
  EXPECT_EQ(status, 0) << "a missing bus must not stop the start";
  EXPECT_TRUE(told) << "the tray did not run without a bus";
}
