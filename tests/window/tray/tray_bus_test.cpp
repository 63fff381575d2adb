// The tray on the session bus, as a tray host sees it: the item registers with the watcher and
// shows its id, tooltip, picture and German menu; clicks and the menu bring "main" back; a close
// of "main" hides it and the notice goes out once; "quit" reaches "main" only and the run ends
// about ten seconds later with status 0.
#include <cstdlib>
#include <filesystem>

#include "config/default_icon.h"
#include "support/temp_dir.h"
#include "window/tray/tray_harness.h"

using namespace lunso;
using namespace lunso::shell;
using namespace lunso::shell::testing;
using namespace lunso::tray::testing;

namespace {

// Compared in full with the notice body, so a change in the German wording must be made here as
// well.
const char* kGermanNotice = "Lunso läuft im Infobereich weiter. Zum Beenden das Menü seines Symbols öffnen.";

struct TempDir : lunso::test_support::TempDir {
  TempDir() : lunso::test_support::TempDir("lunso-tray-bus") {}
  std::filesystem::path path() const { return lunso::test_support::TempDir::path(); }
};

// The callback keeps its own copy of data_dir. Notices go through bus_notifier, which puts them on
// the session bus where FakeNotifications can record them.
tray::TrayDeps deps_for(const std::filesystem::path& data_dir) {
  return tray::TrayDeps{[data_dir] { return std::optional(data_dir); }, bus_notifier(),
                        config::default_window_icon()};
}

Builder app_with_main() {
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kListeningPage}}));
  return b;
}

// Scenarios run on a driver thread, while GTK may be used from its main thread only, so the close
// is handed over through call_main. gtk_window_close acts like a click on the close button, which
// lets a handler refuse it.
void close_window(App& app, const char* label) {
  app.call_main([&] { gtk_window_close(app.window(label)->gtk_window()); }, 5s);
}

class TrayBus : public ::testing::Test {
 protected:
  // Set before the application is built, since the tests compare German texts. TearDown removes
  // the variable so that it does not reach later tests in the same process.
  void SetUp() override { ::setenv("LANGUAGE", "de", 1); }
  void TearDown() override { ::unsetenv("LANGUAGE"); }
};

} // namespace

// The fake watcher owns its name before run_with_tray starts the application. desk is declared
// first and so destroyed last, because FakeWatcher's object is unregistered on desk's thread.
TEST_F(TrayBus, TheItemRegistersWithItsIdTooltipPictureAndMenu) {
  BusThread desk;
  FakeWatcher watcher(desk);
  TempDir dir;
  // The lambda runs on the driver thread. A failed ASSERT returns from the lambda only, so
  // app.exit(0) is not reached and the watchdog in run_with_tray has to end the run.
  int status = run_with_tray(app_with_main(), deps_for(dir.path()), [&](App& app) {
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service.has_value()) << "the item never registered";
    // The name it registered under is owned by the application's own connection.
    EXPECT_TRUE(service->starts_with("org.kde.StatusNotifierItem-")) << *service;
    // GetNameOwner turns the well-known name into the unique name of the connection behind it,
    // which must equal the sender the watcher noted at registration.
    auto owner = desk.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           g_variant_new("(s)", service->c_str()));
    ASSERT_TRUE(owner.has_value()) << owner.error();
    const gchar* unique = nullptr;
    g_variant_get(*owner, "(&s)", &unique);
    EXPECT_EQ(unique, watcher.items().front().first);
    g_variant_unref(*owner);

    auto all = desk.call(*service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    ASSERT_TRUE(all.has_value()) << all.error();
    // GetAll answers (a{sv}), so child 0 is the dictionary. text and menu_path point into it, so
    // it stays referenced until the menu path is copied.
    GVariant* props = g_variant_get_child_value(*all, 0);
    const gchar* text = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "Id", "&s", &text));
    EXPECT_STREQ(text, "lunso");
    gboolean item_is_menu = TRUE;
    ASSERT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &item_is_menu));
    EXPECT_FALSE(item_is_menu) << "a left click must come to the item, not open the menu";

    GVariant* tooltip = g_variant_lookup_value(props, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
    ASSERT_NE(tooltip, nullptr);
    const gchar* title = nullptr;
    g_variant_get_child(tooltip, 2, "&s", &title);
    EXPECT_STREQ(title, "Lunso");
    g_variant_unref(tooltip);

    // The default icon's pixels, reordered to ARGB: its first pixel says the order is right.
    GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    GVariant* pixmap = g_variant_get_child_value(pixmaps, 0);
    gint32 width = 0, height = 0;
    g_variant_get_child(pixmap, 0, "i", &width);
    g_variant_get_child(pixmap, 1, "i", &height);
    GVariant* bytes = g_variant_get_child_value(pixmap, 2);
    gsize size = 0;
    auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    // 32 x 32 pixels of 4 bytes make 4096. The size is checked before std::equal, which gets no
    // end for argb and reads as many bytes as expected holds.
    ASSERT_EQ(size, 4096u);
    auto rgba = config::default_window_icon().rgba;
    // A pixel with the RGBA bytes 1, 2, 3, 255 must arrive as 255, 1, 2, 3.
    std::vector<std::uint8_t> expected = os::argb_from_rgba(rgba);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), argb));
    g_variant_unref(bytes);
    g_variant_unref(pixmap);
    g_variant_unref(pixmaps);

    const gchar* menu_path = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu_path));
    std::string path = menu_path;
    g_variant_unref(props);
    g_variant_unref(*all);

    // The menu server may still be settling on the bus right after the registration.
    std::expected<std::vector<HostMenuItem>, std::string> menu = std::unexpected(std::string("not read"));
    // The result is not checked here, because the assertions below tell a failed read from a wrong
    // number of entries.
    eventually([&] {
      menu = read_menu(desk, *service, path);
      return menu.has_value() && menu->size() == 2;
    });
    ASSERT_TRUE(menu.has_value()) << menu.error();
    ASSERT_EQ(menu->size(), 2u);
    EXPECT_EQ((*menu)[0].label, "Lunso öffnen");
    EXPECT_EQ((*menu)[1].label, "Lunso beenden");
    for (const auto& item : *menu) {
      EXPECT_TRUE(item.enabled) << item.label;
      EXPECT_FALSE(item.has_shortcut) << item.label;
    }
    app.exit(0);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(TrayBus, ClosingMainHidesItAndClicksBringItBack) {
  BusThread desk;
  FakeWatcher watcher(desk);
  FakeNotifications notifications(desk);
  TempDir dir;
  int status = run_with_tray(app_with_main(), deps_for(dir.path()), [&](App& app) {
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service.has_value());
    std::expected<std::vector<HostMenuItem>, std::string> menu;
    ASSERT_TRUE(eventually([&] {
      menu = read_menu(desk, *service, "/MenuBar");
      return menu.has_value() && menu->size() == 2;
    }));
    const int open_id = (*menu)[0].id;
    // Without waiting for the first showing, the check for a hidden window could pass before the
    // window was ever on screen.
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));

    // First close: hidden, marked, one notice in German.
    close_window(app, "main");
    // visible() is false for a missing window too, so this check is what tells a hidden window
    // from a destroyed one.
    EXPECT_TRUE(app.window("main").has_value()) << "the close must be prevented";
    EXPECT_TRUE(eventually([&] { return !visible(app, "main"); }));
    EXPECT_TRUE(eventually([&] { return notifications.notices().size() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "tray-hint.done"));

    // A right or middle click leaves it hidden; a left click brings it back.
    for (const char* method : {"ContextMenu", "SecondaryActivate"}) {
      auto poked = poke_item(desk, *service, method);
      EXPECT_TRUE(poked.has_value()) << method << ": " << poked.error();
    }
    // That nothing happens cannot be polled for. The empty call makes one trip through the main
    // thread, and the pause gives a late reaction time to show before the window is checked.
    app.call_main([] {}, 5s);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(visible(app, "main"));
    auto activated = poke_item(desk, *service, "Activate");
    EXPECT_TRUE(activated.has_value()) << activated.error();
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); })) << "a left click shows main";

    // Second close: hidden again, no second notice. "open" from the menu shows it.
    close_window(app, "main");
    EXPECT_TRUE(eventually([&] { return !visible(app, "main"); }));
    auto clicked = click_menu(desk, *service, "/MenuBar", open_id);
    EXPECT_TRUE(clicked.has_value()) << clicked.error();
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); })) << "the open item shows main";

    auto notices = notifications.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].summary, "Lunso");
    EXPECT_EQ(notices[0].body, kGermanNotice);
    app.exit(0);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(TrayBus, QuitReachesMainOnlyAndTheRunEndsAboutTenSecondsLater) {
  BusThread desk;
  FakeWatcher watcher(desk);
  TempDir dir;
  // Set on the driver thread and read only after run_with_tray has joined that thread, so it needs
  // no lock.
  std::chrono::steady_clock::time_point clicked_at;
  Builder b = app_with_main();
  int status = run_with_tray(std::move(b), deps_for(dir.path()), [&](App& app) {
    auto other = app.create_window(test_window("win-1"));
    ASSERT_TRUE(other.has_value()) << other.error();
    // Both pages must have run their script before the click, because an event sent before
    // listen() is called could be missed.
    ASSERT_TRUE(wait_for_page(*app.webview("main")));
    ASSERT_TRUE(wait_for_page(*app.webview("win-1")));
    auto service = watcher.wait_for_item();
    ASSERT_TRUE(service.has_value());
    std::expected<std::vector<HostMenuItem>, std::string> menu;
    ASSERT_TRUE(eventually([&] {
      menu = read_menu(desk, *service, "/MenuBar");
      return menu.has_value() && menu->size() == 2;
    }));

    // Taken before the click, so the time the click needs can only lengthen the measured wait, not
    // shorten it.
    clicked_at = std::chrono::steady_clock::now();
    auto clicked = click_menu(desk, *service, "/MenuBar", (*menu)[1].id);
    ASSERT_TRUE(clicked.has_value()) << clicked.error();
    EXPECT_TRUE(wait_for_script(*app.webview("main"), "window.quits.length === 1 && window.quits[0] === null", 5s));
    EXPECT_EQ(page_call(*app.webview("win-1"), "return window.quits.length;"), Json(0));
    // Nothing answers "quit_app" here: the tray's own timer must end the run.
  });
  auto waited = std::chrono::steady_clock::now() - clicked_at;
  EXPECT_EQ(status, 0);
  // The lower limit leaves half a second below the ten, the upper one two seconds above for
  // shutting down and joining the driver.
  EXPECT_GE(waited, 9500ms) << "the interface gets its ten seconds";
  EXPECT_LE(waited, 12s);
}
