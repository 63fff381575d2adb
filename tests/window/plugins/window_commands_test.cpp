// The core commands granted to the interface, called from real pages through the bridge and
// the program's access check: windows, web views, events, application facts and paths.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "plugins/plugin_set.h"
#include "plugins/webview_cmds.h"
#include "plugins/window_cmds.h"
#include "window/plugins/plugin_page.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::testing;

namespace {

// The facts and folders are fixed values, so the answers can be compared with exact texts. For
// example, AppConfig joined with app.db must give /home/u/.config/io.lunso.desk/app.db.
Builder builder() {
  Builder b;
  b.assets(memory_assets({{"/index.html", kPlainPage}}));
  b.window(test_window("main"));
  b.access_check(program_access());
  b.plugin(make_window_plugin());
  b.plugin(make_webview_plugin());
  b.plugin(make_event_plugin());
  b.plugin(make_app_plugin(AppInfo{"Lunso", "0.1.31", "io.lunso.desk", std::nullopt}));
  BaseDirectories dirs;
  dirs.set("AppConfig", "/home/u/.config/io.lunso.desk");
  b.plugin(make_path_plugin(dirs));
  // These namespaces are registered so that their commands are answered with a clear refusal.
  for (const char* ns : {"menu", "tray", "image"}) b.plugin(make_unsupported_plugin(ns));
  return b;
}

// Must run on the main thread, like other GTK calls. Gives null while no print dialog is visible.
GtkWidget* find_print_dialog() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    // The type check comes first, so the casts and the name lookup after it work on a real dialog.
    // The print dialog is recognised by its type name, such as GtkPrintUnixDialog, which avoids
    // depending on the concrete class.
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        std::string_view(G_OBJECT_TYPE_NAME(l->data)).find("Print") != std::string_view::npos) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(tops);
  return found;
}

TEST(WindowCommands, QueriesRequestsAndRefusals) {
  // Answers are collected during the run and checked after it. A command that is refused is stored
  // as an error, so it does not keep the later ones from being called.
  std::map<std::string, Json> got;
  int status = run_scenario(builder(), [&](App& app) {
    auto main = app.webview("main");
    ASSERT_TRUE(main && wait_for_page(*main));
    // Opened before the queries because the lists of windows and web views are expected to name
    // both.
    ASSERT_TRUE(app.create_window(test_window("win-2")));
    auto second = app.webview("win-2");
    ASSERT_TRUE(second && wait_for_page(*second));

    // Commands that need no arguments. They run before the requests below that change the window,
    // so they see it in its starting state.
    for (const char* q : {"title", "get_all_windows", "is_maximized", "is_visible", "is_decorated", "is_closable",
                          "is_resizable", "is_minimizable", "is_minimized", "is_enabled", "inner_size", "scale_factor",
                          "theme", "current_monitor", "available_monitors", "primary_monitor", "cursor_position",
                          "outer_position", "inner_position", "outer_size", "is_always_on_top", "activity_name"}) {
      got[q] = page_invoke(*main, std::string("plugin:window|") + q);
    }
    got["point_in"] = page_invoke(*main, "plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}});
    // This point lies left of the single monitor, so the answer must be null and not an error.
    got["point_out"] = page_invoke(*main, "plugin:window|monitor_from_point", {{"x", -5000}, {"y", 10}});
    got["min_size"] = page_invoke(*main, "plugin:window|set_min_size", {{"size", {{"width", 300}, {"height", 200}}}});
    // A negative width must be refused with a text that names the argument, while the null in the
    // next call is accepted like a proper size.
    got["min_size_bad"] = page_invoke(*main, "plugin:window|set_min_size", {{"size", {{"width", -1}, {"height", 2}}}});
    got["min_size_none"] = page_invoke(*main, "plugin:window|set_min_size", {{"size", nullptr}});
    // No mouse button is held here, so the command must refuse.
    got["drag"] = page_invoke(*main, "plugin:window|start_dragging");
    got["maximize"] = page_invoke(*main, "plugin:window|toggle_maximize");
    // This command is stopped by the access check, so its error speaks of the ACL and not of the
    // size.
    got["set_size"] = page_invoke(*main, "plugin:window|set_size", {{"size", {{"width", 1}, {"height", 1}}}});
    got["unknown_window"] = page_invoke(*main, "plugin:window|title", {{"label", "nope"}});
    got["second_title"] = page_invoke(*second, "plugin:window|title");

    // Web views.
    got["webviews"] = page_invoke(*main, "plugin:webview|get_all_webviews");
    got["zoom"] = page_invoke(*main, "plugin:webview|set_webview_zoom", {{"value", 1.5}});
    // Reads the zoom from the WebKit widget itself, which shows that the command took effect and
    // did not merely answer. 1.5 has an exact binary form, so comparing for equality works. The
    // read comes before the bad value is tried.
    got["zoom_level"] = app.call_main([&] { return Json(webkit_web_view_get_zoom_level(main->widget())); }, 5s).value_or(Json());
    got["zoom_bad"] = page_invoke(*main, "plugin:webview|set_webview_zoom", {{"value", 0}});
    got["webview_size"] = page_invoke(*main, "plugin:webview|webview_size");
    got["webview_position"] = page_invoke(*main, "plugin:webview|webview_position");
    got["devtools"] = page_invoke(*main, "plugin:webview|internal_toggle_devtools");
    got["print"] = page_invoke(*main, "plugin:webview|print");
    bool printed = false;
    // The dialog can appear after the command has answered, so it is looked for in up to 300
    // rounds with 20 ms between them, about 6 seconds.
    for (int i = 0; i < 300 && !printed; ++i) {
      printed = app.call_main(
                       [] {
                         GtkWidget* d = find_print_dialog();
                         // Cancelled in the same turn in which it is found, so nothing is printed
                         // and the dialog does not stay open during the rest of the test.
                         if (d) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
                         return d != nullptr;
                       },
                       5s)
                    .value_or(false);
      if (!printed) std::this_thread::sleep_for(20ms);
    }
    got["print_dialog"] = printed;

    // The unsupported namespaces, application facts and paths.
    got["menu"] = page_invoke(*main, "plugin:menu|new");
    got["name"] = page_invoke(*main, "plugin:app|name");
    got["shell_version"] = page_invoke(*main, "plugin:app|shell_version");
    got["path"] = page_invoke(*main, "plugin:path|resolve_directory", {{"directory", "AppConfig"}, {"path", "app.db"}});

    // Closing a window through the page; "main" closes the same way (nothing keeps it here).
    got["close"] = page_invoke(*main, "plugin:window|close", {{"label", "win-2"}});
    // The window may disappear some time after the command's answer, so it is polled for up to
    // about 2 seconds.
    for (int i = 0; i < 200 && app.window("win-2"); ++i) std::this_thread::sleep_for(10ms);
    got["closed"] = !app.window("win-2").has_value();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ok_of(got["title"]), "Lunso");
  EXPECT_EQ(ok_of(got["get_all_windows"]), Json::parse(R"(["main","win-2"])"));
  EXPECT_EQ(ok_of(got["is_maximized"]), false);
  EXPECT_EQ(ok_of(got["is_visible"]), true);
  EXPECT_EQ(ok_of(got["is_decorated"]), true);
  EXPECT_EQ(ok_of(got["is_closable"]), true);
  EXPECT_EQ(ok_of(got["is_resizable"]), true);
  EXPECT_EQ(ok_of(got["is_minimizable"]), true);
  EXPECT_EQ(ok_of(got["is_minimized"]), false);
  EXPECT_EQ(ok_of(got["is_enabled"]), true);
  EXPECT_EQ(ok_of(got["is_always_on_top"]), false);
  // Compared as nlohmann::json, where the order of an object's keys does not matter.
  EXPECT_EQ(unordered(ok_of(got["inner_size"])), nlohmann::json::parse(R"({"width":640,"height":480})"));
  EXPECT_EQ(ok_of(got["scale_factor"]), 1);
  EXPECT_TRUE(ok_of(got["theme"]) == "light" || ok_of(got["theme"]) == "dark");
  auto monitor = unordered(ok_of(got["current_monitor"]));
  EXPECT_EQ(monitor["size"], nlohmann::json::parse(R"({"width":1920,"height":1200})"));
  EXPECT_EQ(monitor["scaleFactor"], 1);
  EXPECT_EQ(ok_of(got["available_monitors"]).size(), 1u);
  // A display need not have a primary monitor, so null is accepted as well.
  EXPECT_TRUE(ok_of(got["primary_monitor"]).is_object() || ok_of(got["primary_monitor"]).is_null());
  // Positions and the outer size depend on the display the test runs on, so these checks look for
  // a field and not for a value.
  EXPECT_TRUE(ok_of(got["cursor_position"]).contains("x"));
  EXPECT_TRUE(ok_of(got["outer_position"]).contains("y"));
  EXPECT_TRUE(ok_of(got["inner_position"]).contains("x"));
  EXPECT_TRUE(ok_of(got["outer_size"]).contains("width"));
  // A command that this platform lacks still gets an answer, an error that names it.
  EXPECT_EQ(error_of(got["activity_name"]), "`activity_name` is not available on this platform");
  EXPECT_EQ(unordered(ok_of(got["point_in"]))["size"], monitor["size"]);
  // A null answer is a success without a value. A rejection would not pass here, because ok_of
  // then gives "<no answer>" instead of null.
  EXPECT_EQ(ok_of(got["point_out"]), nullptr);
  EXPECT_EQ(ok_of(got["min_size"]), nullptr);
  EXPECT_EQ(error_of(got["min_size_bad"]),
            "invalid args `size` for command `set_min_size`: invalid type: map, expected null or {\"width\", \"height\"} in logical pixels");
  EXPECT_EQ(ok_of(got["min_size_none"]), nullptr);
  EXPECT_EQ(error_of(got["drag"]), "the window can only be dragged while a mouse button is held");
  EXPECT_EQ(ok_of(got["maximize"]), nullptr);
  EXPECT_EQ(error_of(got["set_size"]), "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(error_of(got["unknown_window"]), "window not found: nope");
  EXPECT_EQ(ok_of(got["second_title"]), "Lunso");

  EXPECT_EQ(unordered(ok_of(got["webviews"])),
            nlohmann::json::parse(R"([{"label":"main","windowLabel":"main"},{"label":"win-2","windowLabel":"win-2"}])"));
  EXPECT_EQ(ok_of(got["zoom"]), nullptr);
  // This entry came from call_main and not from the page, so it is compared without ok_of.
  EXPECT_EQ(got["zoom_level"], 1.5);
  EXPECT_EQ(error_of(got["zoom_bad"]), "invalid args `value` for command `set_webview_zoom`: the zoom must lie above 0 and at most 10");
  EXPECT_EQ(unordered(ok_of(got["webview_size"])), nlohmann::json::parse(R"({"width":640,"height":480})"));
  EXPECT_EQ(unordered(ok_of(got["webview_position"])), nlohmann::json::parse(R"({"x":0,"y":0})"));
  EXPECT_EQ(error_of(got["devtools"]), "developer tools are not available in this build");
  EXPECT_EQ(ok_of(got["print"]), nullptr);
  EXPECT_EQ(got["print_dialog"], true);

  EXPECT_EQ(error_of(got["menu"]), "the shell does not offer menu commands (new)");
  EXPECT_EQ(ok_of(got["name"]), "Lunso");
  EXPECT_EQ(ok_of(got["shell_version"]), std::string(kShellVersion));
  EXPECT_EQ(ok_of(got["path"]), "/home/u/.config/io.lunso.desk/app.db");
  EXPECT_EQ(ok_of(got["close"]), nullptr);
  EXPECT_EQ(got["closed"], true);
}

// Checks both ways of sending: emit_to reaches the named window, emit reaches both. Main therefore
// sees 1 and 2, and win-2 sees just 2.
TEST(WindowCommands, EventsFromAPageReachAppWindowsOnly) {
  Json main_seen, second_seen;
  int status = run_scenario(builder(), [&](App& app) {
    auto main = app.webview("main");
    ASSERT_TRUE(main && wait_for_page(*main));
    ASSERT_TRUE(app.create_window(test_window("win-2")));
    auto second = app.webview("win-2");
    ASSERT_TRUE(second && wait_for_page(*second));
    // The script returns after its listener is registered. Both pages run it before the first
    // event is sent, so neither can miss one.
    const char* listen = "window.seen = []; await window.__lunso.listen('ping', e => window.seen.push(e.payload)); return true;";
    page_call(*main, listen);
    page_call(*second, listen);
    // page_invoke waits for the answer before the next event is sent, which is why 1 is expected
    // ahead of 2 in main.
    EXPECT_EQ(ok_of(page_invoke(*second, "plugin:event|emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 1}})), nullptr);
    EXPECT_EQ(ok_of(page_invoke(*main, "plugin:event|emit", {{"event", "ping"}, {"payload", 2}})), nullptr);
    // Calling listen directly must answer with a number, the id of the listener.
    EXPECT_TRUE(ok_of(page_invoke(*main, "plugin:event|listen", {{"event", "ping"}})).is_number());
    // Delivery to a page may lag behind the answer to the sender, so the lengths are awaited
    // before the lists are read.
    EXPECT_TRUE(wait_for_script(*main, "window.seen.length === 2"));
    EXPECT_TRUE(wait_for_script(*second, "window.seen.length === 1"));
    main_seen = page_call(*main, "return window.seen;");
    second_seen = page_call(*second, "return window.seen;");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(main_seen, Json::parse("[1,2]"));
  EXPECT_EQ(second_seen, Json::parse("[2]"));
}

} // namespace
