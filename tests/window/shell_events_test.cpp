// Events to the application's own web views, and scripts in child web views (web tabs).
#include "shell/app_impl.h"
#include "window/shell_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

// Sends events to two app windows and a web tab that show the same listening page, then runs
// scripts in a child web view and checks the values and errors that come back. Scenarios run
// beside the main loop, so the first test waits until the listeners are registered before it
// emits, and uses a last marker event to know that earlier ones have arrived. The second test adds
// a script in a named world and reloads before it evaluates anything there.
TEST(ShellEvents, EventsReachEveryAppWindowOrTheLabelledOneButNeverAWebTab) {
  int status = run_scenario(webview_builder(), [&](App& app) {
    auto second = app.create_window(test_window("win-1", "tab.html"));
    ASSERT_TRUE(second.has_value()) << second.error();
    // A web tab showing an application page: it has the bridge and listens, yet gets no event.
    auto child = app.add_child_webview("main", tab("web-1", App::app_url("tab.html")));
    ASSERT_TRUE(child.has_value()) << child.error();
    WebView main = app.window("main")->webview();
    WebView win1 = second->webview();
    // The page stores an unlisten function once a listen call has been confirmed. Three of them
    // mean that "ping", "only" and "gone" are all in place; an event emitted sooner could be
    // missed.
    const char* listening = "document.readyState === 'complete' && Object.keys(window.__unlisten || {}).length === 3";
    for (const WebView* v : {&main, &win1, &*child}) ASSERT_TRUE(wait_for_script(*v, listening)) << v->label();

    // Main stops listening to "gone" while win-1 goes on, so the later "gone" must show up in one
    // list and not in the other.
    page_call(main, "window.__unlisten.gone(); return null;");
    // Quotes, a non-ASCII letter and a closing script tag would damage the payload if it were put
    // into script text without escaping.
    app.emit("ping", Json::parse(R"({"n":1,"text":"\u00c4 \"q\" </script>"})"));
    app.emit_to("win-1", "only", Json(2));
    // The tab listens to "only" and is named by its own label, yet it must not get the event. The
    // next label belongs to no window.
    app.emit_to("web-1", "only", Json(3));
    app.emit_to("nobody", "only", Json(4));
    app.emit("gone", Json(nullptr));
    // A marker emitted last to each: once it arrived, everything before it has too.
    app.emit("ping", Json("end"));
    for (const WebView* v : {&main, &win1}) {
      ASSERT_TRUE(wait_for_script(*v, "window.__got.some(g => g[1] === 'end')")) << v->label();
    }
    Json got_main = page_call(main, "return window.__got;");
    Json got_win1 = page_call(win1, "return window.__got;");
    Json got_tab = page_call(*child, "return window.__got;");
    auto ping = Json::array({"ping", Json::parse(R"({"n":1,"text":"\u00c4 \"q\" </script>"})")});
    // Main has neither "only", which went to other labels, nor "gone", which it gave up.
    EXPECT_EQ(unordered(got_main), unordered(Json::array({ping, Json::array({"ping", "end"})})));
    EXPECT_EQ(unordered(got_win1),
              unordered(Json::array({ping, Json::array({"only", 2}), Json::array({"gone", nullptr}),
                                     Json::array({"ping", "end"})})));
    EXPECT_EQ(got_tab, Json::array()) << "a web tab must never receive an event";
  });
  EXPECT_EQ(status, 0);
}

TEST(ShellEvents, ScriptsInAChildWebViewAnswerWithTheirValue) {
  int status = run_scenario(webview_builder(), [&](App& app) {
    auto child = app.add_child_webview("main", tab("web-2", App::app_url("tab.html")));
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(wait_for_page(*child));
    // The script sets a global and a DOM attribute. Worlds have separate globals but share the
    // document, so the attribute can be seen from the page.
    ASSERT_TRUE(child->add_user_script(UserScript{"window.__world = 7; document.documentElement.dataset.world = 'set';",
                                                  "lunso", UserScript::Time::DocumentStart,
                                                  UserScript::Frames::TopFrame}));
    // A document-start script takes effect with the next load, hence the reload and the wait for
    // its attribute.
    ASSERT_TRUE(child->reload());
    ASSERT_TRUE(wait_for_script(*child, "document.documentElement.dataset.world === 'set'"));

    EvalOptions expr;
    EvalOptions in_world{EvalOptions::Kind::Expression, "lunso"};
    // With this kind the text is a function body, so it needs return and may use await. The other
    // two options take a single expression.
    EvalOptions body{EvalOptions::Kind::AsyncFunction, ""};
    EXPECT_EQ(child->evaluate("1 + 2", expr, 10s), Json(3));
    EXPECT_EQ(child->evaluate("'text'", expr, 10s), Json("text"));
    EXPECT_EQ(unordered(*child->evaluate("({a: [1, 'x'], b: null})", expr, 10s)), nlohmann::json::parse(R"({"a":[1,"x"],"b":null})"));
    // JSON has no undefined, so it comes back as null. The check of window.__world from the page
    // relies on the same rule.
    EXPECT_EQ(child->evaluate("undefined", expr, 10s), Json(nullptr));
    EXPECT_EQ(child->evaluate("window.__world", in_world, 10s), Json(7)) << "the named world's own globals";
    EXPECT_EQ(child->evaluate("window.__world", expr, 10s), Json(nullptr)) << "invisible to the page";
    EXPECT_EQ(child->evaluate("return await new Promise(r => setTimeout(() => r('late'), 50));", body, 10s), Json("late"));
    auto thrown = child->evaluate("(() => { throw new Error('boom'); })()", expr, 10s);
    ASSERT_FALSE(thrown.has_value());
    EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
    // This promise does not settle, so the 300 ms limit is what ends the wait.
    auto never = child->evaluate("return await new Promise(() => {});", body, 300ms);
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error(), "timeout");

    // Two evaluations at once both answer.
    std::atomic<int> answered{0};
    child->evaluate_async("1", expr, [&](EvalOutcome r) { answered += r.has_value(); });
    child->evaluate_async("2", expr, [&](EvalOutcome r) { answered += r.has_value(); });
    // Waits for its own answer, and the count is read right after it. The two earlier evaluations
    // must therefore have answered by then.
    EXPECT_EQ(child->evaluate("3", expr, 10s), Json(3));
    EXPECT_EQ(answered.load(), 2);

    EXPECT_FALSE(app.webview("nope").has_value());
    // A handle can be made for a label that does not exist. Using it has to give an error.
    EXPECT_FALSE(WebView(&app, "nope", "main", true).evaluate("1", expr, 1s).has_value());
    EXPECT_FALSE(app.call_main([&] { return app.window("main")->webview().evaluate("1", expr, 1s).has_value(); }, 5s).value())
        << "waiting for a script on the main thread would never end";
  });
  EXPECT_EQ(status, 0);
}

