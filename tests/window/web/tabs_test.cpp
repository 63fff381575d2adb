// Web tabs in the real shell: opening, placing, moving through the history and closing tabs
// from an app page, the events they send and to whom, and an app page's reload closing only its
// own window's tabs.
#include <glib/gstdio.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/vault/vault_state.h"
#include "desktop/web/save.h"
#include "desktop/web/tabs.h"
#include "support/temp_dir.h"
#include "window/web/web_harness.h"

using namespace lunso;
using namespace lunso::web_testing;
using shell::testing::HttpServer;
using shell::testing::unordered;

namespace {

Json ok(const Json& value) { return Json{{"ok", value}}; }
Json err(const std::string& text) { return Json{{"err", text}}; }

bool visible(shell::App& app, const std::string& label) {
  bool shown = false;
  app.call_main(
      [&] {
        if (auto v = app.webview(label)) shown = gtk_widget_get_visible(GTK_WIDGET(v->widget()));
      },
      5s);
  return shown;
}

std::string address(shell::App& app, const std::string& label) {
  auto v = app.webview(label);
  return v ? v->url().value_or("") : "";
}

// Whether the tab "t1" shows `url` and its last load event is the end of that load.
bool tab_loaded(shell::App& app, const shell::WebView& main, const std::string& url) {
  Json done = Json{{"kind", "load"}, {"id", "t1"}, {"url", url}, {"loading", false}};
  return eventually([&] {
    Json loads = events_of(main, "load");
    return !loads.empty() && unordered(loads.back()) == unordered(done) && address(app, "web-t1") == url;
  }, 10s);
}

TEST(WebTabs, OpenPlaceGoAndClose) {
  HttpServer server(std::map<std::string, std::string>{{"/one", "<!doctype html><title>One</title><body>one</body>"},
                     {"/two", "<!doctype html><title>Two</title><body>two</body>"}});
  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_EQ(invoke(main, "open_app_window", {{"route", "/a"}}), ok("win-1"));
    shell::WebView other = app.window("win-1")->webview();
    ASSERT_TRUE(wait_for_page(other));

    const std::string one = server.url("/one");
    const std::string two = server.url("/two");
    EXPECT_EQ(invoke(main, "web_open", open_args("t1", one, 0, 0, 0, 0)), ok(nullptr));
    ASSERT_TRUE(app.webview("web-t1"));
    EXPECT_TRUE(app.webview("web-t1")->is_child());
    EXPECT_EQ(app.webview("web-t1")->window_label(), "main");
    // Loads and titles reach every app window; the blank start is not reported.
    for (const auto* page : {&main, &other}) {
      EXPECT_TRUE(wait_event(*page, {{"kind", "load"}, {"id", "t1"}, {"url", one}, {"loading", false}}));
      EXPECT_TRUE(wait_event(*page, {{"kind", "title"}, {"id", "t1"}, {"title", "One"}}));
    }
    Json loads = events_of(main, "load");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(unordered(loads[0]), unordered({{"kind", "load"}, {"id", "t1"}, {"url", one}, {"loading", true}}));

    // A 0x0 tab is visible at 1x1; placing it with that size hides it, a real size shows it.
    EXPECT_TRUE(visible(app, "web-t1"));
    Json place{{"id", "t1"}, {"x", 10}, {"y", 20}, {"width", 0}, {"height", 0}, {"visible", true}};
    EXPECT_EQ(invoke(main, "web_place", place), ok(nullptr));
    EXPECT_TRUE(eventually([&] { return !visible(app, "web-t1"); }));
    place["width"] = 300;
    place["height"] = 200;
    EXPECT_EQ(invoke(other, "web_place", place), ok(nullptr));
    EXPECT_TRUE(eventually([&] { return visible(app, "web-t1"); }));
    // Placed over the app page, in its coordinates.
    EXPECT_TRUE(eventually([&] {
      int x = -1, y = -1;
      GtkAllocation a{};
      app.call_main(
          [&] {
            GtkWidget* tab = GTK_WIDGET(app.webview("web-t1")->widget());
            gtk_widget_translate_coordinates(tab, GTK_WIDGET(main.widget()), 0, 0, &x, &y);
            gtk_widget_get_allocation(tab, &a);
          },
          5s);
      return x == 10 && y == 20 && a.width == 300 && a.height == 200;
    }));

    // The same id from any window only navigates the tab. Each move waits for the last to end:
    // the history changes when a page has loaded.
    auto loaded = [&](const std::string& url) { return tab_loaded(app, main, url); };
    EXPECT_EQ(invoke(other, "web_open", open_args("t1", two, 50, 50, 10, 10)), ok(nullptr));
    EXPECT_TRUE(loaded(two));
    EXPECT_EQ(app.webview("web-t1")->window_label(), "main");
    EXPECT_EQ(invoke(main, "web_go", {{"id", "t1"}, {"to", "back"}}), ok(nullptr));
    EXPECT_TRUE(loaded(one));
    EXPECT_EQ(invoke(main, "web_go", {{"id", "t1"}, {"to", "forward"}}), ok(nullptr));
    EXPECT_TRUE(loaded(two));
    std::size_t before = events_of(main, "load").size();
    EXPECT_EQ(invoke(main, "web_go", {{"id", "t1"}, {"to", "reload"}}), ok(nullptr));
    EXPECT_TRUE(eventually([&] { return events_of(main, "load").size() >= before + 2; }));
    EXPECT_EQ(invoke(main, "web_go", {{"id", "t1"}, {"to", "Back"}}), err("badMove"));
    EXPECT_EQ(invoke(main, "web_go", {{"id", "t9"}, {"to", "Back"}}), err("noPage"));

    // A tab's page cannot call the program's commands.
    auto refused = app.webview("web-t1")->evaluate(
        "window.__lunso ? 'bridge' : 'none'", {}, 5s);
    ASSERT_TRUE(refused);
    if (*refused == Json("bridge")) {
      Json answer = shell::testing::page_call(
          *app.webview("web-t1"),
          "try { await window.__lunso.invoke('app_window_labels', {}); return 'called'; } catch (e) { return String(e); }");
      EXPECT_NE(answer, Json("called"));
    }

    EXPECT_EQ(invoke(main, "web_close", {{"id", "t1"}}), ok(nullptr));
    EXPECT_TRUE(eventually([&] { return !app.webview("web-t1"); }));
    EXPECT_EQ(invoke(main, "web_close", {{"id", "t1"}}), err("noPage"));
    EXPECT_EQ(invoke(main, "web_open", open_args("t-1", "ftp://x/")), err("badUrl"));
    EXPECT_EQ(invoke(main, "web_open", open_args("t-1", one)), err("badId"));
  });
  EXPECT_EQ(status, 0);
}

TEST(WebTabs, LinksTheTabFollowsAndThoseItDoesNot) {
  HttpServer server(std::map<std::string, std::string>{{"/links",
                      "<!doctype html><body>"
                      "<a id='mail' href='mailto:someone@example.org'>mail</a>"
                      "<a id='custom' href='lunso-test:thing'>custom</a>"
                      "<a id='srcdoc' href='about:srcdoc'>srcdoc</a>"
                      "</body>"}});
  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    const std::string links = server.url("/links");
    ASSERT_EQ(invoke(main, "web_open", open_args("t1", links)), ok(nullptr));
    ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "t1"}, {"url", links}, {"loading", false}}));
    shell::WebView tab = *app.webview("web-t1");
    // Refused navigations leave the page where it was; a followed one proves the clicks ran.
    for (const char* id : {"mail", "custom"}) {
      EXPECT_TRUE(tab.evaluate(std::string("document.getElementById('") + id + "').click(), true", {}, 5s));
    }
    EXPECT_TRUE(tab.evaluate("document.getElementById('srcdoc').click(), true", {}, 5s));
    EXPECT_TRUE(eventually([&] { return address(app, "web-t1") == "about:srcdoc"; }));
    Json loads = events_of(main, "load");
    for (const auto& e : loads) {
      std::string url = e.value("url", "");
      EXPECT_TRUE(url == links || url == "about:srcdoc") << url;
    }
  });
  EXPECT_EQ(status, 0);
}

// Every load's start names the address being loaded, however the navigation began: a link, the
// history, an address set by script, or a navigation that ends as a download.
TEST(WebTabs, ALoadsStartNamesTheAddressBeingLoaded) {
  HttpServer server(std::map<std::string, std::string>{
      {"/page", "<!doctype html><body><a id='next' href='/p2'>next</a><a id='file' href='/download/f'>file</a></body>"},
      {"/p2", "<!doctype html><body><a id='file' href='/download/f'>file</a></body>"},
      {"/p3", "<!doctype html><body>three</body>"},
      {"/download/f", "data"}});
  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    const std::string page = server.url("/page"), p2 = server.url("/p2"), p3 = server.url("/p3");
    ASSERT_EQ(invoke(main, "web_open", open_args("t1", page)), ok(nullptr));
    ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "t1"}, {"url", page}, {"loading", false}}));
    shell::WebView tab = *app.webview("web-t1");
    auto load = [](const std::string& url, bool loading) {
      return unordered(Json{{"kind", "load"}, {"id", "t1"}, {"url", url}, {"loading", loading}});
    };
    // The loads that follow `step`, once the last is the end of `done_at`'s.
    auto loads_of = [&](auto step, const std::string& done_at) {
      std::size_t before = events_of(main, "load").size();
      step();
      nlohmann::json after = nlohmann::json::array();
      eventually([&] {
        Json loads = events_of(main, "load");
        after = nlohmann::json::array();
        for (std::size_t i = before; i < loads.size(); ++i) after.push_back(unordered(loads[i]));
        return !after.empty() && after.back() == load(done_at, false);
      }, 10s);
      return after;
    };
    auto click = [&](const char* id) {
      return [&, id] { ASSERT_TRUE(tab.evaluate(std::string("document.getElementById('") + id + "').click(), true", {}, 5s)); };
    };
    EXPECT_EQ(loads_of(click("next"), p2), (nlohmann::json{load(p2, true), load(p2, false)}));
    EXPECT_EQ(loads_of([&] { EXPECT_EQ(invoke(main, "web_go", {{"id", "t1"}, {"to", "back"}}), ok(nullptr)); }, page),
              (nlohmann::json{load(page, true), load(page, false)}));
    EXPECT_EQ(loads_of([&] { EXPECT_EQ(invoke(main, "web_go", {{"id", "t1"}, {"to", "forward"}}), ok(nullptr)); }, p2),
              (nlohmann::json{load(p2, true), load(p2, false)}));
    EXPECT_EQ(loads_of([&] { ASSERT_TRUE(tab.evaluate("location.href = '/p3', true", {}, 5s)); }, p3),
              (nlohmann::json{load(p3, true), load(p3, false)}));
    EXPECT_EQ(loads_of([&] { ASSERT_TRUE(tab.evaluate("history.back(), true", {}, 5s)); }, p2),
              (nlohmann::json{load(p2, true), load(p2, false)}));
    // A download leaves the page where it was; its load ends for its own address.
    const std::string file = server.url("/download/f");
    EXPECT_EQ(loads_of(click("file"), file), (nlohmann::json{load(file, true), load(file, false)}));
    EXPECT_EQ(address(app, "web-t1"), p2);
  });
  EXPECT_EQ(status, 0);
}

// "web_go" moves through the view's own history, which a page cannot replace.
TEST(WebTabs, APageCannotHoldTheTabInPlace) {
  const char* trap = "<!doctype html><body><script>"
                     "history.back = history.forward = History.prototype.back = History.prototype.forward = () => {};"
                     "history.go = History.prototype.go = () => {};</script></body>";
  HttpServer server(std::map<std::string, std::string>{{"/one", trap}, {"/two", trap}});
  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    const std::string one = server.url("/one"), two = server.url("/two");
    ASSERT_EQ(invoke(main, "web_open", open_args("t1", one)), ok(nullptr));
    ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "t1"}, {"url", one}, {"loading", false}}));
    // Each move waits for the last to end: the history changes when a page has loaded.
    auto loaded = [&](const std::string& url) { return tab_loaded(app, main, url); };
    ASSERT_EQ(invoke(main, "web_open", open_args("t1", two)), ok(nullptr));
    ASSERT_TRUE(loaded(two));
    EXPECT_EQ(invoke(main, "web_go", {{"id", "t1"}, {"to", "back"}}), ok(nullptr));
    EXPECT_TRUE(loaded(one)) << address(app, "web-t1");
    EXPECT_EQ(invoke(main, "web_go", {{"id", "t1"}, {"to", "forward"}}), ok(nullptr));
    EXPECT_TRUE(loaded(two)) << address(app, "web-t1");
  });
  EXPECT_EQ(status, 0);
}

TEST(WebTabs, AnAppPageLoadClosesOnlyItsWindowsTabs) {
  HttpServer server(std::map<std::string, std::string>{{"/p", "<!doctype html><body>p</body>"}});
  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_EQ(invoke(main, "open_app_window", {{"route", "/a"}}), ok("win-1"));
    shell::WebView other = app.window("win-1")->webview();
    ASSERT_TRUE(wait_for_page(other));
    ASSERT_EQ(invoke(main, "web_open", open_args("m1", server.url("/p"))), ok(nullptr));
    ASSERT_EQ(invoke(main, "web_open", open_args("m2", server.url("/p"))), ok(nullptr));
    ASSERT_EQ(invoke(other, "web_open", open_args("o1", server.url("/p"))), ok(nullptr));
    ASSERT_TRUE(app.webview("web-m1") && app.webview("web-m2") && app.webview("web-o1"));

    // A tab's own reload closes nothing.
    ASSERT_EQ(invoke(main, "web_go", {{"id", "m1"}, {"to", "reload"}}), ok(nullptr));
    ASSERT_TRUE(main.evaluate("location.reload(), true", {}, 5s));
    EXPECT_TRUE(eventually([&] { return !app.webview("web-m1") && !app.webview("web-m2"); }));
    EXPECT_TRUE(app.webview("web-o1"));
    ASSERT_TRUE(wait_for_page(main));
    EXPECT_EQ(invoke(other, "web_close", {{"id", "o1"}}), ok(nullptr));
  });
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {

// A saved page opens at its own address, however its name must be written, and links from it
// to other local files are not followed.
TEST(WebTabs, ALocalPageOpensAtItsOwnAddressOnly) {
  lunso::test_support::TempDir made("lunso-tabs");
  ASSERT_FALSE(made.path().empty());
  const std::string& dir = made.path();
  const std::string page = dir + "/a b#c%d\xC3\xA4.html";
  const std::string other = dir + "/other.html";
  ASSERT_TRUE(g_file_set_contents(other.c_str(), "<!doctype html>other", -1, nullptr));
  gchar* other_uri = g_filename_to_uri(other.c_str(), nullptr, nullptr);
  std::string link = std::string("<!doctype html><a id='other' href='") + other_uri + "'>other</a>";
  g_free(other_uri);
  ASSERT_TRUE(g_file_set_contents(page.c_str(), link.c_str(), -1, nullptr));
  gchar* page_uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  const std::string url = page_uri;
  g_free(page_uri);

  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    auto host = os::shell_tab_host()(app);
    ASSERT_TRUE(web::open(*host, "main", "saved", url, {0, 0, 300, 200}, web::Labels{}));
    ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "saved"}, {"url", url}, {"loading", false}}));
    shell::WebView tab = *app.webview("web-saved");
    ASSERT_TRUE(tab.evaluate("document.getElementById('other').click(), true", {}, 5s));
    // A web address afterwards is followed, so the refused one would have been seen by now.
    ASSERT_TRUE(tab.evaluate("location.href = 'about:srcdoc', true", {}, 5s));
    EXPECT_TRUE(eventually([&] { return address(app, "web-saved") == "about:srcdoc"; }));
    for (const auto& e : events_of(main, "load")) EXPECT_NE(e.value("url", ""), url.substr(0, url.rfind('/')) + "/other.html");
  });
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {

// A loopback address where nothing listens: a port the system gave and took back.
std::string refused_url() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    port = ntohs(at.sin_port);
  }
  if (fd >= 0) close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + "/refused";
}

// The load reports of one tab in order, without the id, as {url, loading, error?}.
Json loads_of(const shell::WebView& main, const std::string& id) {
  Json out = Json::array();
  for (const auto& e : events_of(main, "load")) {
    if (e["id"] != id) continue;
    Json one = Json::array({e["url"], e["loading"]});
    if (e.contains("error")) one.push_back(!e["error"].get<std::string>().empty());
    out.push_back(one);
  }
  return out;
}

// Each load's start and its end are reported once, for the address they were for; a load that
// failed ends with the engine's message, and its error page is never saved as the page.
TEST(WebTabs, LoadReportsTellTheTruth) {
  using Answer = WebServer::Answer;
  WebServer server({{"/endless", {"text/html", "<!doctype html><p>more to come", {}, Answer::Ends::Never}},
                    {"/late", {"text/html", "<!doctype html><p>late", 2000ms}},
                    {"/page", {"text/html", "<!doctype html><title>Page</title><p>page"}},
                    {"/file.bin", {"application/octet-stream", "data"}}});
  lunso::test_support::TempDir made("lunso-loads");
  ASSERT_FALSE(made.path().empty());
  vault::VaultConfig config;
  config.wiki_root = made.path();
  config.sources_root = made.path();
  config.workspace = made.path();
  auto vault = std::make_shared<vault::VaultState>(made.path() + "/desktop.json", config);
  int status = run_tabs(
      [&](shell::App& app) {
        shell::WebView main = app.window("main")->webview();
        ASSERT_TRUE(wait_for_page(main));
        // Whether the load of `url` in the tab `id` has ended, failed or not.
        auto ended = [&](const std::string& id, const std::string& url) {
          return eventually([&] {
            for (const auto& e : loads_of(main, id)) {
              if (e[0] == url && e[1] == false) return true;
            }
            return false;
          }, 15s);
        };

        // A page that never ends, replaced by one that comes late: its end comes when it came.
        const std::string endless = server.url("/endless"), late = server.url("/late");
        ASSERT_EQ(invoke(main, "web_open", open_args("r", endless)), ok(nullptr));
        ASSERT_TRUE(wait_event(main, {{"kind", "load"}, {"id", "r"}, {"url", endless}, {"loading", true}}));
        std::this_thread::sleep_for(300ms);
        auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(invoke(main, "web_open", open_args("r", late)), ok(nullptr));
        ASSERT_TRUE(ended("r", late));
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 1900ms);
        EXPECT_EQ(loads_of(main, "r"), (Json::array({Json::array({endless, true}), Json::array({endless, false, true}),
                                                     Json::array({late, true}), Json::array({late, false})})));

        // A new tab whose address turns into a download ends its load.
        const std::string file = server.url("/file.bin");
        ASSERT_EQ(invoke(main, "web_open", open_args("d", file)), ok(nullptr));
        EXPECT_TRUE(ended("d", file));

        // Nothing listens: the load ends with the engine's message, in a new tab and in one that
        // shows a page, and the error page is not saved as the page.
        const std::string refused = refused_url();
        ASSERT_EQ(invoke(main, "web_open", open_args("n", refused)), ok(nullptr));
        ASSERT_TRUE(ended("n", refused));
        const std::string page = server.url("/page");
        ASSERT_TRUE(open_and_load(main, "x", page));
        ASSERT_EQ(invoke(main, "web_open", open_args("x", refused)), ok(nullptr));
        ASSERT_TRUE(ended("x", refused));
        std::this_thread::sleep_for(1000ms);
        EXPECT_EQ(loads_of(main, "d"), (Json::array({Json::array({file, true}), Json::array({file, false})})));
        EXPECT_EQ(loads_of(main, "n"), (Json::array({Json::array({refused, true}), Json::array({refused, false, true})})));
        EXPECT_EQ(loads_of(main, "x"), (Json::array({Json::array({page, true}), Json::array({page, false}),
                                                     Json::array({refused, true}), Json::array({refused, false, true})})));
        auto host = os::shell_tab_host()(app);
        EXPECT_EQ(web::save_page(host.get(), *vault, "x", "Refused"), std::unexpected(std::string("loadFailed")));
        EXPECT_EQ(web::save_page(host.get(), *vault, "n", "Refused"), std::unexpected(std::string("loadFailed")));
      },
      90s);
  EXPECT_EQ(status, 0);
}

// A page that sets its title over and over, a task at a time (the engine reports each change):
// the app pages get its latest title, not every one, and the last one arrives.
TEST(WebTabs, ATitleSetInALoopReachesThePagesAsItsLatest) {
  HttpServer server(std::map<std::string, std::string>{
      {"/titles", "<!doctype html><title>start</title><body><script>"
                  "const channel = new MessageChannel(); let i = 0;"
                  "channel.port1.onmessage = () => {"
                  "  document.title = i < 5000 ? 't' + i++ : 'last';"
                  "  if (document.title !== 'last') channel.port2.postMessage(0);"
                  "};"
                  "channel.port2.postMessage(0);</script></body>"}});
  int status = run_tabs([&](shell::App& app) {
    shell::WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_TRUE(open_and_load(main, "t1", server.url("/titles")));
    EXPECT_TRUE(wait_event(main, {{"kind", "title"}, {"id", "t1"}, {"title", "last"}}, 30s));
    Json titles = events_of(main, "title");
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.back()["title"], "last");
    EXPECT_LT(titles.size(), 2500u) << "every title went to the page";
    std::printf("[ titles ] %zu of 5002 reached the page\n", titles.size());
  });
  EXPECT_EQ(status, 0);
}

} // namespace
