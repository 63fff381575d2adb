// Downloads from real tabs: the finished download reaches the window that hosts the tab only,
// the name the server suggests twice gets a free name,, and only downloaded files are revealed.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/web/eval.h"
#include "window/web/web_harness.h"

using namespace lunso;
using namespace lunso::web_testing;
using shell::testing::HttpServer;

namespace {

// Takes one tab, hosted by "win-1", through two downloads whose names collide, and reads the
// results from the events each window's page has gathered. The function given to register_commands
// records paths instead of showing them, so the final checks can tell an accepted request from a
// refused one. The downloads run one after the other, because the expected names depend on their
// order.
TEST(WebDownloads, ReportedToTheHostingWindowAndRevealed) {
  HttpServer server(std::map<std::string, std::string>{{"/page", "<!doctype html><p>page</p>"},
                                                       {"/download/a", "one"},
                                                       {"/download/b", "two"}});
  // Guards revealed, which the command's function fills and the test body reads.
  std::mutex m;
  std::vector<std::string> revealed;
  std::map<std::string, std::string> pages{{"/", kAppPage}, {"/index.html", kAppPage}, {"/a", kAppPage}};
  int status = run_app(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        ASSERT_EQ(invoke(main, "open_app_window", {{"route", "/a"}}), (Json{{"ok", "win-1"}}));
        shell::WebView other = app.window("win-1")->webview();
        ASSERT_TRUE(wait_for_page(other));
        const std::string page = server.url("/page");
        ASSERT_EQ(invoke(other, "web_open", open_args("d1", page)), (Json{{"ok", nullptr}}));
        // Load events reach "main" even though "win-1" hosts the tab, unlike the download events
        // checked below.
        ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "d1"}, {"url", page}, {"loading", false}}));

        const std::string first = g_download_dir + "/report.bin";
        const std::string second = g_download_dir + "/report (1).bin";
        for (const char* path : {"/download/a", "/download/b"}) {
          // Dumping the address as JSON quotes it as a script string, and the trailing true gives
          // the evaluation a plain value to return.
          ASSERT_TRUE(web::webview_eval(*os::shell_tab_host()(app), "web-d1",
                                        "(location.href = " + Json(server.url(path)).dump() + ", true)",
                                        web::World::Page));
          // "/download/" is 10 characters long, so path[10] is the final letter. Events add up
          // across rounds: "a" waits for one, "b" for two.
          ASSERT_TRUE(eventually([&] { return events_of(other, "download").size() >= (path[10] == 'b' ? 2u : 1u); }, 15s))
              << path;
        }
        Json downloads = events_of(other, "download");
        ASSERT_EQ(downloads.size(), 2u);
        using shell::testing::unordered;
        EXPECT_EQ(unordered(downloads[0]), unordered(Json{{"kind", "download"}, {"id", "d1"}, {"name", "report.bin"}, {"path", first}, {"ok", true}}));
        EXPECT_EQ(unordered(downloads[1]), unordered(Json{{"kind", "download"}, {"id", "d1"}, {"name", "report (1).bin"}, {"path", second}, {"ok", true}}));
        // Only the hosting window heard of them.
        EXPECT_TRUE(events_of(main, "download").empty());

        // A trailing slash still matches the downloaded file, and the path is passed on as given,
        // slash included.
        EXPECT_EQ(invoke(main, "web_reveal_download", {{"path", second + "/"}}), (Json{{"ok", nullptr}}));
        EXPECT_EQ(invoke(main, "web_reveal_download", {{"path", "/etc/passwd"}}), (Json{{"err", "notDownloaded"}}));
        std::lock_guard lock(m);
        // A single entry shows that the refused path never reached the reveal function.
        EXPECT_EQ(revealed, (std::vector<std::string>{second + "/"}));
      },
      [](shell::Builder& b) { b.on_page_load(app::on_page_load); }, std::move(pages), 90s,
      [&](dispatch::Dispatcher& d) {
        web::register_commands(d, os::shell_tab_host(), [&](const std::string& path) -> std::expected<void, std::string> {
          std::lock_guard lock(m);
          revealed.push_back(path);
          return {};
        });
      });
  EXPECT_EQ(status, 0);
}

} // namespace
