// Who called: the web view named by the engine and the origin of the frame that made the call.
// Only the application's own pages may call; every other page is refused by the access check,
// not by a missing API.
#include "base/sync.h"
#include "shell/app_impl.h"
#include "window/shell_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

namespace {

// A frame reports what its call settled with to the page that holds it.
const char* kFrameScript = R"JS(
  (function () {
    var tag = document.documentElement.dataset.tag || location.hash.slice(1);
    var report = function (r) { parent.postMessage(Object.assign({ tag: tag }, r), '*'); };
    if (!window.__lunso) { report({ err: 'no bridge' }); return; }
    window.__lunso.invoke('echo', {}).then(function (v) { report({ ok: v }); },
                                           function (e) { report({ err: String(e) }); });
  })();
)JS";

struct OriginSeen {
  std::mutex m;
  std::vector<Json> calls;  // {"webview","window","origin","local"} per call, as the access check saw it
  std::vector<std::string> origin_headers;  // the request's own Origin header per call
};

Builder origin_builder(std::shared_ptr<OriginSeen> seen, const std::string& http_frame) {
  std::string frame_script = std::string("<script>") + kFrameScript + "</script>";
  auto escape = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '"' ? std::string("&quot;") : std::string(1, c);
    return out;
  };
  std::string app_page = R"HTML(<!doctype html><html><body>
    <script>
      window.__frames = {};
      window.addEventListener('message', function (e) { window.__frames[e.data.tag] = e.data; });
    </script>
    <iframe srcdoc=")HTML" + escape("<html data-tag=\"srcdoc\">" + frame_script + "</html>") + R"HTML("></iframe>
    <iframe sandbox="allow-scripts" srcdoc=")HTML" + escape("<html data-tag=\"sandboxed\">" + frame_script + "</html>") + R"HTML("></iframe>
    <iframe src=")HTML" + http_frame + R"HTML(#http"></iframe>
    </body></html>)HTML";
  Builder b;
  b.window(test_window("main"))
      .assets(memory_assets({{"/index.html", app_page}, {"/plain.html", "<!doctype html><p>plain</p>"}}))
      .on_command([](AppHandle&, Invoke&& call, Responder reply) {
        if (call.command != "echo") return false;
        Json out = Json::object();
        out["origin"] = call.origin;
        out["webview"] = call.webview_label;
        reply.resolve(std::move(out));
        return true;
      })
      .access_check([seen](const Invoke& call) -> std::optional<std::string> {
        Json c = Json::object();
        c["webview"] = call.webview_label;
        c["window"] = call.window_label;
        c["origin"] = call.origin;
        c["local"] = call.local_origin;
        {
          std::lock_guard lock(seen->m);
          seen->calls.push_back(c);
          auto h = call.headers.find("origin");
          seen->origin_headers.push_back(h == call.headers.end() ? "(none)" : h->second);
        }
        if (!call.local_origin) return "Command " + call.command + " not allowed by ACL";
        return std::nullopt;
      });
  return b;
}

} // namespace

TEST(ShellOrigin, FramesAndWebTabsAreIdentifiedByTheEngine) {
  HttpServer http({{"/frame", std::string("<!doctype html><html><body><script>") + kFrameScript + "</script></body></html>"},
                   {"/tab", "<!doctype html><p>remote</p>"}});
  auto seen = std::make_shared<OriginSeen>();
  int status = run_scenario(origin_builder(seen, http.url("/frame")), [&](App& app) {
    WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_TRUE(wait_for_script(main, "['srcdoc','sandboxed','http'].every(t => t in window.__frames)"));
    Json frames = page_call(main, "return window.__frames;");

    // An inline frame has its parent's origin; a sandboxed one has none; a page of another site
    // is that site, although it sits inside the application's own page.
    EXPECT_EQ(frames["srcdoc"]["ok"]["origin"], "lunso://localhost") << frames.dump();
    EXPECT_EQ(frames["sandboxed"]["err"], "Command echo not allowed by ACL") << frames.dump();
    EXPECT_EQ(frames["http"]["err"], "Command echo not allowed by ACL") << frames.dump();

    // A web tab showing another site has the bridge but may not call.
    ChildWebViewConfig tab;
    tab.label = "web-1";
    tab.url = http.url("/tab");
    tab.bounds = {10, 10, 200, 150};
    auto child = app.add_child_webview("main", tab);
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(wait_for_page(*child));
    Json r = page_call(*child, "try { await window.__lunso.invoke('echo', {}); return 'allowed'; } catch (e) { return e; }");
    EXPECT_EQ(r, "Command echo not allowed by ACL");

    // The same tab showing one of the application's pages has the application's origin (the
    // program's access control still refuses it, as it refuses every web tab).
    ASSERT_TRUE(child->navigate(App::app_url("plain.html")));
    ASSERT_TRUE(wait_for_script(*child, "location.href.endsWith('plain.html') && document.readyState === 'complete'"));
    r = page_call(*child, "return await window.__lunso.invoke('echo', {});");
    EXPECT_EQ(r["webview"], "web-1");
    EXPECT_EQ(r["origin"], "lunso://localhost");

    std::lock_guard lock(seen->m);
    std::string port = http.url("").substr(std::string("http://127.0.0.1").size());
    std::vector<nlohmann::json> got;
    for (auto& c : seen->calls) got.push_back(unordered(c));
    auto has = [&](const char* text) {
      return std::find(got.begin(), got.end(), nlohmann::json::parse(text)) != got.end();
    };
    EXPECT_TRUE(has(R"({"webview":"main","window":"main","origin":"lunso://localhost","local":true})"));
    EXPECT_TRUE(has(R"({"webview":"main","window":"main","origin":"null","local":false})"));
    EXPECT_TRUE(has(("{\"webview\":\"main\",\"window\":\"main\",\"origin\":\"http://127.0.0.1" + port +
                     "\",\"local\":false}").c_str()));
    EXPECT_TRUE(has(("{\"webview\":\"web-1\",\"window\":\"main\",\"origin\":\"http://127.0.0.1" + port +
                     "\",\"local\":false}").c_str()));
    // The engine sets the Origin header on every call, from the calling frame.
    for (const auto& h : seen->origin_headers) EXPECT_NE(h, "(none)");
  });
  EXPECT_EQ(status, 0);
}

// A web view the shell did not make (here one made directly on the shared context) gets no
// answer and does not disturb the shell.
TEST(ShellOrigin, ACallFromAnUnknownWebViewIsDropped) {
  auto seen = std::make_shared<OriginSeen>();
  int status = run_scenario(origin_builder(seen, "about:blank"), [&](App& app) {
    ASSERT_TRUE(wait_for_page(app.window("main")->webview()));
    std::string key = app.call_main([&] { return app.impl().call_key; }, 5s).value_or("");
    auto [tx, rx] = lunso::base::OneShot<std::string>::make();
    auto sender = std::make_shared<lunso::base::OneShot<std::string>::Sender>(std::move(tx));
    WebKitWebView* stray = nullptr;
    app.call_main(
        [&] {
          stray = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(app.web_context()));
          g_object_ref_sink(stray);
          webkit_web_view_load_uri(stray, App::app_url("plain.html").c_str());
        },
        5s);
    std::string script = "const r = await fetch('lunso-ipc://localhost/echo', {method: 'POST', body: '{}', "
                         "headers: {'Content-Type': 'application/json', 'Lunso-Invoke-Key': '" + key + "'}});"
                         "return 'status ' + r.status;";
    // Wait for the stray page, then call from it.
    auto end = std::chrono::steady_clock::now() + 10s;
    std::string result;
    while (result.empty() && std::chrono::steady_clock::now() < end) {
      auto [tx2, rx2] = lunso::base::OneShot<std::string>::make();
      auto s2 = std::make_shared<lunso::base::OneShot<std::string>::Sender>(std::move(tx2));
      app.post_main([&, s2] {
        webkit_web_view_call_async_javascript_function(
            stray, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
              auto* s = static_cast<std::shared_ptr<lunso::base::OneShot<std::string>::Sender>*>(data);
              GError* error = nullptr;
              JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
              std::string text = error ? std::string("error: ") + error->message : "";
              if (v) {
                char* t = jsc_value_to_string(v);
                text = t ? t : "";
                g_free(t);
                g_object_unref(v);
              }
              if (error) g_error_free(error);
              (*s)->send(text);
              delete s;
            },
            new std::shared_ptr<lunso::base::OneShot<std::string>::Sender>(s2));
      });
      auto got = rx2.wait_for(5s);
      if (got && got->starts_with("status")) result = *got;
      if (got && got->find("Load failed") != std::string::npos) result = "failed";
      if (result.empty()) std::this_thread::sleep_for(100ms);
    }
    (void)sender;
    (void)rx;
    EXPECT_EQ(result, "failed") << "an unknown web view must not get a readable answer";
    std::lock_guard lock(seen->m);
    EXPECT_TRUE(seen->calls.size() >= 1u);
    for (const auto& c : seen->calls) EXPECT_EQ(c["webview"], "main") << "the stray call reached the access check";
    app.call_main([&] { g_object_unref(stray); }, 5s);
  });
  EXPECT_EQ(status, 0);
}
