// Script evaluation in a real tab: values and failures as the engine gives them, the program's
// own world beside the page's, a limit that runs out, and evaluations that overlap.
#include "desktop/web/eval.h"
#include "window/main_loop_watch.h"
#include "window/web/web_harness.h"

using namespace lunso;
using namespace lunso::web_testing;
using shell::testing::HttpServer;
using shell::testing::unordered;

namespace {

const char* kEvalPage =
    "<!doctype html><title>Evaluated</title><body>"
    "<script>window.pageGlobal = 7;</script></body>";

// Opens the page in the tab "t1" of "main" and answers the tab host, once it has loaded.
std::shared_ptr<web::TabHost> page_in_tab(shell::App& app, const HttpServer& server) {
  shell::WebView main = app.window("main")->webview();
  const std::string url = server.url("/page");
  if (!wait_for_page(main) || invoke(main, "web_open", open_args("t1", url)) != Json{{"ok", nullptr}} ||
      !wait_event(main, {{"kind", "load"}, {"id", "t1"}, {"url", url}, {"loading", false}})) {
    return nullptr;
  }
  return os::shell_tab_host()(app);
}

TEST(WebEval, ValuesFailuresWorldsAndLimits) {
  HttpServer server(std::map<std::string, std::string>{{"/page", kEvalPage}});
  int status = run_tabs([&](shell::App& app) {
    auto host = page_in_tab(app, server);
    ASSERT_TRUE(host);
    auto eval = [&](const std::string& script, web::World world = web::World::Page) {
      return web::webview_eval(*host, "web-t1", script, world, 20s);
    };

    struct Case {
      std::string script;
      Json value;
    } cases[] = {
        {"undefined", nullptr},
        {"null", nullptr},
        {"Promise.resolve(5)", 5},
        {"new Promise((r) => requestAnimationFrame(() => r('later')))", "later"},
        {"({a: 1, b: [2, 'x']})", Json{{"a", 1}, {"b", {2, "x"}}}},
        {"(function () {})", nullptr},
        {"Symbol('s')", nullptr},
        {"42 // a closing comment", 42},
        {"'a\\u00e4\\n\"q\"'", "a\xC3\xA4\n\"q\""},
        {"window.pageGlobal", 7},
    };
    for (const auto& c : cases) {
      auto got = eval(c.script);
      ASSERT_TRUE(got) << c.script << ": " << got.error();
      EXPECT_EQ(unordered(*got), unordered(c.value)) << c.script;
    }

    // The engine's own words, unchanged.
    auto syntax = eval("1; 2;");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().find("SyntaxError"), std::string::npos) << syntax.error();
    auto thrown = eval("(() => { throw new Error('boom'); })()");
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
    auto rejected = eval("Promise.reject(new TypeError('no'))");
    ASSERT_FALSE(rejected);
    EXPECT_NE(rejected.error().find("no"), std::string::npos) << rejected.error();

    // The program's world shares the document, not the page's globals.
    EXPECT_EQ(eval("typeof window.pageGlobal", web::World::Lunso), Json("undefined"));
    EXPECT_EQ(eval("document.title", web::World::Lunso), Json("Evaluated"));
    EXPECT_EQ(eval("window.__lunsoFocus === true", web::World::Lunso), Json(true));
    EXPECT_EQ(eval("typeof window.__lunsoFocus"), Json("undefined"));

    // A promise that never settles runs past the limit; the page goes on.
    auto never = web::webview_eval(*host, "web-t1", "new Promise(() => {})", web::World::Page, 300ms);
    EXPECT_EQ(never, std::unexpected(std::string("timeout")));
    EXPECT_EQ(eval("1 + 1"), Json(2));

    // Two at once both answer, each with its own value, in the engine's order.
    std::expected<Json, std::string> slow, fast;
    std::thread first([&] {
      slow = eval("new Promise((r) => { let n = 0; const f = () => (++n < 10 ? requestAnimationFrame(f) : r('slow')); f(); })");
    });
    std::thread second([&] { fast = eval("'fast'"); });
    first.join();
    second.join();
    EXPECT_EQ(slow, Json("slow"));
    EXPECT_EQ(fast, Json("fast"));

    // Addresses as the engine writes them when it reports them back: a saved page's name with a
    // space, "#", "%" and a non-ASCII letter compares with what the engine reports.
    struct Written {
      std::string given, written;
    } addresses[] = {
        {"HTTP://Example.COM", "http://example.com/"},
        {"file:///tmp/a%20b%23c%25d%C3%A4.html", "file:///tmp/a%20b%23c%25d%C3%A4.html"},
        {"file:///tmp/a b.html", "file:///tmp/a%20b.html"},
        {"file:///tmp/\xC3\xA4.html", "file:///tmp/%C3%A4.html"},
    };
    for (const auto& a : addresses) EXPECT_EQ(host->engine_url(a.given), a.written) << a.given;

    // A tab that is not there.
    EXPECT_EQ(web::webview_eval(*host, "web-none", "1", web::World::Page, 5s),
              std::unexpected(std::string("webview not found")));
  });
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {

// A page that answers more than the bound, even through a JSON.stringify of its own: refused
// in the page, and the main thread goes on answering meanwhile.
TEST(WebEval, AnAnswerPastTheBoundIsRefused) {
  HttpServer server(std::map<std::string, std::string>{{"/page", kEvalPage}});
  int status = run_tabs([&](shell::App& app) {
    auto host = page_in_tab(app, server);
    ASSERT_TRUE(host);
    // The longest gap between two turns of the main loop while the answer comes.
    shell::testing::MainLoopWatch watch(app, 10ms);
    // 200 MB, as a page answers when it replaces JSON.stringify.
    ASSERT_TRUE(web::webview_eval(*host, "web-t1",
                                  "(window.big = 'x'.repeat(200e6), setTimeout(() => { JSON.stringify = () => window.big; }), true)",
                                  web::World::Page));
    ASSERT_TRUE(wait_for_script(*app.webview("web-t1"), "JSON.stringify.length === 0"));
    auto start = std::chrono::steady_clock::now();
    auto got = web::webview_eval(*host, "web-t1", "1", web::World::Page, 120s);
    auto took = std::chrono::steady_clock::now() - start;
    const auto gaps = watch.stop();
    EXPECT_EQ(got, std::unexpected(std::string("tooLarge")));
    EXPECT_LT(gaps.held(), 1000ms) << "the main thread was held " << gaps.main.count() << " ms (a bare thread "
                                   << gaps.bare.count() << " ms); the answer took "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Within the bound all is read as ever, in the program's world too.
    EXPECT_EQ(web::webview_eval(*host, "web-t1", "'y'.repeat(1e6)", web::World::Lunso, 10s), Json(std::string(1000000, 'y')));
  }, 240s);
  EXPECT_EQ(status, 0);
}

} // namespace

namespace {

const char* kDialogPage =
    "<!doctype html><title>Asking</title><body><script>"
    "window.later = (ask, done) => setTimeout(() => { ask(); document.title = done; }, 200);"
    "</script></body>";

// Answers the print dialog as the user would, by giving it up; false when none is shown.
bool cancel_print_dialog(shell::App& app) {
  bool cancelled = false;
  app.call_main([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
        cancelled = true;
      }
    }
    g_list_free(windows);
  }, 5s);
  return cancelled;
}

// A page that shows a dialog runs no script until the user closes it: an evaluation under way
// when it opens, and one asked for while it stands, fail at once, and the dialog stays open.
TEST(WebEval, ADialogFailsEvaluationsAtOnceAndStaysTheUsers) {
  HttpServer server(std::map<std::string, std::string>{{"/page", kDialogPage}});
  int status = run_tabs([&](shell::App& app) {
    auto host = page_in_tab(app, server);
    ASSERT_TRUE(host);
    shell::WebView main = app.window("main")->webview();
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    struct Case {
      std::string ask;                    // what the page calls
      std::function<bool()> answer;       // what the user does
    } cases[] = {
        {"alert", [&] { return press_dialog_button(app, "web-t1"); }},
        {"print", [&] { return cancel_print_dialog(app); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ask);
      // The dialog opens while the evaluation waits for a timer that cannot run until it closes.
      auto start = Clock::now();
      auto waiting = web::webview_eval(*host, "web-t1",
                                       "new Promise((r) => { later(() => " + c.ask + "('x'), '" + c.ask +
                                           " done'); setTimeout(() => r('late'), 3000); })",
                                       web::World::Page, 20s);
      EXPECT_EQ(waiting, std::unexpected(std::string("dialogOpen")));
      EXPECT_LT(seconds(Clock::now() - start), 15.0);

      for (auto world : {web::World::Page, web::World::Lunso, web::World::Saver}) {
        start = Clock::now();
        EXPECT_EQ(web::webview_eval(*host, "web-t1", "document.title", world, 10s),
                  std::unexpected(std::string("dialogOpen")));
        EXPECT_LT(seconds(Clock::now() - start), 5.0);
      }
      // Still the user's: the page waits on it.
      const Json done{{"kind", "title"}, {"id", "t1"}, {"title", c.ask + " done"}};
      EXPECT_FALSE(has_event(main, done));

      ASSERT_TRUE(eventually(c.answer, 10s));
      EXPECT_TRUE(wait_event(main, done));
      EXPECT_EQ(web::webview_eval(*host, "web-t1", "document.title", web::World::Page, 20s), Json(c.ask + " done"));
    }
  }, 180s);
  EXPECT_EQ(status, 0);
}

} // namespace
