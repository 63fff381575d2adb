// The navigation guard in the real web engine: what an app window's page may load, the same
// addresses in a web tab, the embed relay's page before and after the relay has started, and the
// warning that names only the host.
#include "desktop/loopback/embed_relay.h"
#include "desktop/windows/nav_guard.h"
#include "window/windows/windows_harness.h"

using namespace lunso;
using namespace lunso::windows_testing;
using shell::testing::HttpServer;

namespace {

std::string url_of(const shell::WebView& view) { return view.url().value_or("?"); }

// Starts a navigation from the page itself.
void page_goes_to(const shell::WebView& view, const std::string& url) {
  view.evaluate("location.href = " + Json(url).dump() + ", 1", {}, 5s);
}

// Whether the guard has refused `count` navigations so far: each refusal leaves its warning, so a
// page found where it was is found after the engine had its answer, not before it asked.
bool refused(const Warnings& warnings, std::size_t count) {
  return eventually([&] { return warnings.records().size() >= count; }, 10s);
}

TEST(NavGuardInTheShell, AppWindowsStayOnTheInterface) {
  HttpServer server({{"/page", "<!doctype html><title>site</title><p>site</p>"},
                     {"/youtube", "<!doctype html><title>relay</title><p>relay</p>"}});
  Warnings warnings;
  int status = run_app([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    const std::string home = url_of(main);
    ASSERT_EQ(home, "lunso://localhost/index.html");

    // Another site, and a local file, are refused in "main"; the warning names only the host or
    // the scheme.
    page_goes_to(main, server.url("/page?token=secret"));
    EXPECT_TRUE(refused(warnings, 1));
    EXPECT_EQ(url_of(main), home);
    // (The engine keeps pages from loading local files themselves; a load asked of the view is
    // still asked of the guard.)
    (void)main.navigate("file:///etc/hostname");
    (void)main.navigate("mailto:someone@example.com");
    EXPECT_TRUE(refused(warnings, 3));
    EXPECT_EQ(url_of(main), home);
    EXPECT_EQ(warnings.records(), (std::vector<std::string>{"[nav-guard] blocked a navigation to 127.0.0.1",
                                                            "[nav-guard] blocked a navigation to file",
                                                            "[nav-guard] blocked a navigation to mailto"}));

    // Moving between the interface's own pages is allowed.
    page_goes_to(main, "lunso://localhost/a");
    EXPECT_TRUE(wait_for_script(main, "location.pathname === '/a'"));

    // The same site in a web tab is none of the guard's business.
    shell::ChildWebViewConfig tab;
    tab.label = "web-1";
    tab.url = server.url("/page");
    tab.bounds = {0, 0, 300, 200};
    auto child = app.add_child_webview("main", tab);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(wait_for_script(*child, "document.title === 'site'"));

    // The relay's page: refused while the relay has no port, let through once "youtube_relay"
    // has started it, on its own port only.
    const std::string elsewhere = server.url("/youtube?id=abcDEF12_-x&start=5");
    page_goes_to(main, elsewhere);
    EXPECT_TRUE(refused(warnings, 4));
    EXPECT_EQ(url_of(main), "lunso://localhost/a");
    const auto address = embed_relay::youtube_relay();
    ASSERT_TRUE(address.has_value());
    const std::string relay = *address + "?id=abcDEF12_-x&start=5";
    page_goes_to(main, relay);
    EXPECT_TRUE(wait_for_script(main, "document.title === 'YouTube'"));
    EXPECT_EQ(url_of(main), relay);
    page_goes_to(main, elsewhere);
    EXPECT_TRUE(refused(warnings, 5));
    EXPECT_EQ(url_of(main), relay);
    for (const auto& r : warnings.records()) EXPECT_EQ(r.find("secret"), std::string::npos) << r;
  });
  EXPECT_EQ(status, 0);
}

} // namespace
