// The file-system plug-in in the running shell: dropped paths widen its scope for the pages of
// every app window, a watch reports to the page that asked, and the exit work closes handles
// and databases.
#include <fstream>

#include "shell/app_impl.h"
#include "plugins/fs_plugin.h"
#include "plugins/plugin_set.h"
#include "plugins/sql_plugin.h"
#include "window/plugins/plugin_page.h"
#include "support/temp_dir.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::testing;

namespace {

// Feeds a drop into the shell's own event reporting, on the main thread, without a real drag. If
// no window has the label, nothing is reported.
void drop(App& app, const std::string& label, std::vector<std::string> paths) {
  app.call_main(
      [&] {
        App::Impl& im = app.impl();
        WindowImpl* w = im.find_window(label);
        if (!w) return;
        WindowEvent event(WindowEvent::Kind::DragDrop);
        event.drag_drop = DragDrop{DragDropKind::Drop, paths, {}};
        im.report_window_event(*w, event);
      },
      5s);
}

// An ofstream does not create folders, so the parents are made first. The stream is a temporary
// that closes at the end of its statement, so the text is written out when put returns. An
// existing file is replaced.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(FsInTheShell, DropsWidenTheScopeWatchesReportAndExitCloses) {
  lunso::test_support::TempDir made("lunso-fs");
  const std::string& root = made.path();
  // The outside folder lies next to the data folder, so reading from it depends on what gets
  // dropped.
  put(root + "/outside/dropped/inner/file.txt", "inner");
  put(root + "/outside/other.txt", "other");
  put(root + "/outside/not-dropped.txt", "no");
  std::filesystem::create_directories(root + "/data");
  BaseDirectories dirs;
  dirs.set("AppData", root + "/data");
  auto tables = lunso::acl::build_access_tables();
  // The test keeps its own shared pointers to both plug-in objects, so it can still ask them after
  // the application has ended what they hold open.
  auto fs = std::make_shared<FsPlugin>(tables->plugin_scopes.at("fs"),
                                       lunso::acl::BaseFolders::from(root + "/config", root + "/data", ""), dirs);
  auto sql = std::make_shared<SqlPlugin>(root + "/config");

  Builder b;
  b.assets(memory_assets({{"/index.html", kPlainPage}}));
  b.window(test_window("main"));
  b.access_check(program_access());
  b.plugin(make_sql_plugin(sql));
  b.plugin(make_fs_plugin(fs));
  // The page below listens for fs-watch through this plug-in.
  b.plugin(make_event_plugin());
  b.plugin(make_resources_plugin(fs));

  std::map<std::string, Json> got;
  // Zero stands for "no handle"; the check after the run fails if it was not replaced.
  std::uint64_t rid = 0;
  int status = run_scenario(std::move(b), [&](App& app) {
    auto main = app.webview("main");
    ASSERT_TRUE(main && wait_for_page(*main));
    auto read = [&](const WebView& view, const std::string& path) {
      return page_invoke(view, "plugin:fs|read_text_file", {{"path", path}});
    };
    // The same file is read before and after the drop, so the drop is what makes the difference.
    // The drop names the folder "dropped" while the file lies one level deeper in "inner", which
    // shows that the whole tree opens up. The sibling next to the folder must stay forbidden.
    got["before"] = read(*main, root + "/outside/dropped/inner/file.txt");
    drop(app, "main", {root + "/outside/dropped"});
    got["after"] = read(*main, root + "/outside/dropped/inner/file.txt");
    got["sibling"] = read(*main, root + "/outside/not-dropped.txt");

    // A window opened later widens the same scope with its own drops.
    ASSERT_TRUE(app.create_window(test_window("win-2")));
    auto second = app.webview("win-2");
    ASSERT_TRUE(second && wait_for_page(*second));
    drop(app, "win-2", {root + "/outside/other.txt"});
    got["second"] = read(*second, root + "/outside/other.txt");
    // This file was dropped on win-2, yet main can read it as well: the windows share one scope.
    got["from_main"] = read(*main, root + "/outside/other.txt");

    // A watch reports to the page that asked for it.
    page_call(*second, "window.changes = []; await window.__lunso.listen('fs-watch', e => window.changes.push(e.payload)); return true;");
    // The order matters: the listener is registered first, then the watch is answered, and the
    // file is written last, so its change cannot come too early to be seen.
    got["watch"] = page_invoke(*second, "plugin:fs|watch", {{"paths", {root + "/data"}}});
    put(root + "/data/new.txt", "x");
    // Looks for one matching change among those received, since a single write can be reported as
    // several changes.
    got["seen"] = wait_for_script(*second, "window.changes.some(c => c.paths[0].endsWith('/data/new.txt'))");

    // Left open for the exit work.
    got["db"] = page_invoke(*main, "plugin:sql|load", {{"db", "sqlite:app.db"}});
    got["rid"] = page_invoke(*main, "plugin:fs|open", {{"path", root + "/data/new.txt"}});
    // A rejected open has no number, so rid keeps its zero.
    if (ok_of(got["rid"]).is_number()) rid = ok_of(got["rid"]).get<std::uint64_t>();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(error_of(got["before"]), "forbidden path: " + root + "/outside/dropped/inner/file.txt");
  EXPECT_EQ(ok_of(got["after"]), "inner");
  EXPECT_EQ(error_of(got["sibling"]), "forbidden path: " + root + "/outside/not-dropped.txt");
  EXPECT_EQ(ok_of(got["second"]), "other");
  EXPECT_EQ(ok_of(got["from_main"]), "other");
  EXPECT_TRUE(ok_of(got["watch"]).is_number());
  EXPECT_EQ(got["seen"], true);
  EXPECT_EQ(ok_of(got["db"]), "sqlite:app.db");
  ASSERT_NE(rid, 0u);
  // The exit work ran: nothing is left open.
  EXPECT_FALSE(fs->close_resource(rid));
  // False means that there was no database left to close, although app.db was loaded during the
  // run and not closed by the page.
  EXPECT_EQ(sql->close(std::nullopt), false);
}

} // namespace
