// Child web views (web tabs) inside a window: placement, navigation, loads, titles, new
// windows and downloads.
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "shell/app_impl.h"
#include "support/wait.h"
#include "window/shell_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

namespace {

// Downloads land in a folder of the test's own: set before GLib first reads the user folders.
std::string g_download_dir = own_download_folder("lunso-webview");


} // namespace

TEST(ShellWebView, ChildWebViewsArePlacedShownHiddenAndClosed) {
  int status = run_scenario(webview_builder(), [&](App& app) {
    auto child = app.add_child_webview("main", tab("web-3", App::app_url("tab.html"), {10, 20, 300, 200}));
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(wait_for_page(*child));
    // The page learns its size some time after the widget is placed, so the test waits for the
    // values. The last two numbers of the bounds are the width and height that the page sees.
    EXPECT_TRUE(wait_for_script(*child, "innerWidth === 300 && innerHeight === 200"));
    ASSERT_TRUE(child->set_bounds({40, 50, 220, 120}));
    EXPECT_TRUE(wait_for_script(*child, "innerWidth === 220 && innerHeight === 120"));
    auto origin = app.call_main(
        [&] {
          // Translating the view's own corner (0, 0) into its parent's coordinates gives its place
          // in the window. If GTK cannot translate, it stores nothing, and the -1 values make the
          // comparison below fail. Widgets may be asked only on the main thread, hence call_main.
          GtkWidget* view = GTK_WIDGET(child->widget());
          int x = -1, y = -1;
          gtk_widget_translate_coordinates(view, gtk_widget_get_parent(view), 0, 0, &x, &y);
          return std::make_pair(x, y);
        },
        5s);
    EXPECT_EQ(origin, std::make_pair(40, 50));

    ASSERT_TRUE(child->hide());
    EXPECT_TRUE(wait_for_script(*child, "document.visibilityState === 'hidden'"));
    ASSERT_TRUE(child->show());
    EXPECT_TRUE(wait_for_script(*child, "document.visibilityState === 'visible'"));

    auto windows = app.windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].webviews, (std::vector<std::string>{"main", "web-3"}));
    // Three separate refusals: a label held by another child, a label held by the window's own
    // view, and a window that does not exist. The last uses the unused label `web-4`, so only the
    // window can be the cause.
    EXPECT_FALSE(app.add_child_webview("main", tab("web-3", "about:blank")).has_value()) << "labels are unique";
    EXPECT_FALSE(app.add_child_webview("main", tab("main", "about:blank")).has_value());
    EXPECT_FALSE(app.add_child_webview("win-9", tab("web-4", "about:blank")).has_value());
    // The lambda returns whether close() succeeded, so comparing with false needs an answer that
    // arrived and was a refusal; a call that timed out would not pass as one.
    auto own = app.call_main([&] { return app.window("main")->webview().close().has_value(); }, 5s);
    EXPECT_EQ(own, false) << "a window's own web view closes with its window only";

    ASSERT_TRUE(child->close());
    auto gone = app.call_main([&] { return app.webview("web-3").has_value(); }, 5s);
    EXPECT_EQ(gone, false);
    EXPECT_EQ(app.windows()[0].webviews, (std::vector<std::string>{"main"}));
    // The handle outlives the view it names, and a script sent through it then fails instead of
    // reaching another view.
    EXPECT_FALSE(child->evaluate("1", {}, 2s).has_value());
  });
  EXPECT_EQ(status, 0);
}

TEST(ShellWebView, NavigationLoadTitleNewWindowAndDownloadReports) {
  HttpServer http({{"/page", "<!doctype html><title>Remote</title><a id=blank target=_blank href=/other>x</a>"},
                   {"/other", "<!doctype html><p>other</p>"},
                   {"/download/file", std::string("0123456789", 10)}});
  // The view's callbacks and the builder's page-load hook write here while the test body polls, so
  // each access takes `m`. Shared ownership keeps it alive for as long as a callback holds it.
  struct Seen {
    std::mutex m;
    std::vector<std::string> navigations, loads, titles, new_windows, downloads, hook_loads;
  };
  auto seen = std::make_shared<Seen>();
  Builder b = webview_builder();
  b.on_page_load([seen](App&, const WebView& view, const PageLoad& load) {
    std::lock_guard lock(seen->m);
    seen->hook_loads.push_back(view.label() + (load.kind == PageLoadKind::Started ? " started " : " finished ") + load.url);
  });
  int status = run_scenario(std::move(b), [&](App& app) {
    ChildWebViewConfig c = tab("web-5", http.url("/page"));
    c.on_navigation = [seen](const std::string& url) {
      std::lock_guard lock(seen->m);
      seen->navigations.push_back(url);
      // The address is recorded before the decision, so refused navigations are listed as well.
      // Returning false refuses, here for an address that contains "blocked".
      return url.find("blocked") == std::string::npos;
    };
    c.on_page_load = [seen](const PageLoad& load) {
      std::lock_guard lock(seen->m);
      seen->loads.push_back((load.kind == PageLoadKind::Started ? "started " : "finished ") + load.url);
    };
    c.on_title = [seen](const std::string& title) {
      std::lock_guard lock(seen->m);
      seen->titles.push_back(title);
    };
    c.on_new_window = [seen](const NewWindowRequest& request) {
      std::lock_guard lock(seen->m);
      seen->new_windows.push_back(request.url);
    };
    c.on_download = [seen](const DownloadEvent& d) {
      std::lock_guard lock(seen->m);
      std::string line = d.kind == DownloadEvent::Kind::Requested ? "requested " : (d.ok ? "finished ok " : "finished failed ");
      // A line reads like `requested <url> <path>` or `finished ok <url> <path>`, with `-` where
      // the event has no path. The assertion below compares these lines whole.
      seen->downloads.push_back(line + d.url + " " + d.path.value_or("-"));
      return true;
    };
    auto child = app.add_child_webview("main", c);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(wait_for_page(*child));
    // The main window's page must have finished too, because its entry in `hook_loads` is checked
    // at the end.
    ASSERT_TRUE(wait_for_page(app.window("main")->webview()));

    // Refused by the view's own decision: the page stays.
    ASSERT_TRUE(child->navigate("http://127.0.0.1:1/blocked"));
    // The page is looked at once the view has decided, and the main loop has gone past the decision.
    EXPECT_TRUE(lunso::test_support::wait_until(
        [&] {
          std::lock_guard lock(seen->m);
          return std::ranges::find(seen->navigations, "http://127.0.0.1:1/blocked") != seen->navigations.end();
        },
        10s))
        << "the view was never asked";
    // The address is recorded inside the callback, before it has returned its refusal. An empty
    // call through the main loop comes back only after that callback has ended, so the url() check
    // cannot run too early.
    app.call_main([] {}, 5s);
    EXPECT_EQ(child->url(), http.url("/page"));

    // A page asking for a new window (script-opened or a target=_blank link): reported, never opened.
    child->evaluate("window.open('https://example.invalid/popup'); 0", {}, 5s);
    // The link exists only in `/page`, so this step also depends on the refused navigation having
    // left that page in place. The trailing `0` gives the script a plain number as its result.
    child->evaluate("document.getElementById('blank').click(); 0", {}, 5s);

    // A download: proposed in the user's download folder, reported once finished.
    ASSERT_TRUE(child->navigate(http.url("/download/file")));
    // Waits for both download reports and both new-window requests, which arrive independently.
    // The lock is released before each sleep so that the callbacks can record. After 10 s the loop
    // just ends, and the assertions then show what is missing.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(seen->m);
        if (seen->downloads.size() >= 2 && seen->new_windows.size() >= 2) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(seen->m);
    // The address ends in `/file` but the saved name is `report.bin`, so the name does not come
    // from the address.
    std::string target = g_download_dir + "/report.bin";
    // Comparing the whole list also rules out a repeated report and a finish that comes before its
    // request.
    EXPECT_EQ(seen->downloads, (std::vector<std::string>{"requested " + http.url("/download/file") + " " + target,
                                                         "finished ok " + http.url("/download/file") + " " + target}));
    std::ifstream in(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), std::string("0123456789", 10));
    EXPECT_NE(std::find(seen->navigations.begin(), seen->navigations.end(), "http://127.0.0.1:1/blocked"), seen->navigations.end());
    EXPECT_NE(std::find(seen->loads.begin(), seen->loads.end(), "started " + http.url("/page")), seen->loads.end());
    EXPECT_NE(std::find(seen->loads.begin(), seen->loads.end(), "finished " + http.url("/page")), seen->loads.end());
    // Hook entries begin with the view's label, which tells the web tab's loads from those of the
    // main window in the one list.
    EXPECT_NE(std::find(seen->hook_loads.begin(), seen->hook_loads.end(), "web-5 finished " + http.url("/page")),
              seen->hook_loads.end()) << "the page-load hook sees web tabs too";
    EXPECT_NE(std::find(seen->hook_loads.begin(), seen->hook_loads.end(), "main finished lunso://localhost/index.html"),
              seen->hook_loads.end());
    EXPECT_NE(std::find(seen->titles.begin(), seen->titles.end(), "Remote"), seen->titles.end());
    auto has_new = [&](const std::string& url) {
      return std::find(seen->new_windows.begin(), seen->new_windows.end(), url) != seen->new_windows.end();
    };
    EXPECT_TRUE(has_new("https://example.invalid/popup"));
    EXPECT_TRUE(has_new(http.url("/other")));
    auto windows = app.windows();
    EXPECT_EQ(windows.size(), 1u) << "no window was opened";
  });
  EXPECT_EQ(status, 0);
}
