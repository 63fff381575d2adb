// The asset scheme and the program's own schemes, as pages see them.
#include "shell/app_impl.h"
#include "window/shell_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

namespace {

// The handlers fill this on the threads they run on and the test body reads it, so the vectors are
// touched only with `m` held. The handlers share ownership because they are still called long
// after the builder calls have returned.
struct SchemeSeen {
  std::mutex m;
  std::vector<std::thread::id> asset_threads;
  std::vector<std::string> asset_paths;
  std::vector<Json> scheme_requests;
};

// Returns false for every command but `whoami`, leaving the reply unused. The answer carries the
// caller's origin as the command handler was given it, so a test can compare it with the page that
// called.
CommandHandler echo_origin() {
  return [](AppHandle&, Invoke&& call, Responder reply) {
    if (call.command != "whoami") return false;
    Json out = Json::object();
    out["origin"] = call.origin;
    out["local"] = call.local_origin;
    reply.resolve(std::move(out));
    return true;
  };
}

// A scheme that answers from the blocking pool with what it was asked.
SchemeHandler recording_scheme(std::shared_ptr<SchemeSeen> seen, std::string page) {
  return [seen, page](SchemeContext ctx, SchemeRequest req, SchemeResponder responder) {
    Json r = Json::object();
    r["view"] = ctx.webview_label;
    r["method"] = req.method;
    r["uri"] = req.uri;
    // The key is looked up in lower case although the page sends `X-Probe`. count() comes first
    // because operator[] would add an empty entry, and a missing header would then look like an
    // empty one.
    r["header"] = req.headers.count("x-probe") ? Json(req.headers["x-probe"]) : Json(nullptr);
    r["body"] = std::string(req.body.begin(), req.body.end());
    {
      std::lock_guard lock(seen->m);
      seen->scheme_requests.push_back(r);
    }
    // The job may run after this handler has returned, so it takes its own copies of the request,
    // the responder and the page.
    ctx.app->spawn_blocking([req, responder, page] {
      if (req.uri.ends_with("/page")) {
        responder.respond(SchemeResponse{200, {{"Content-Type", "text/html"}}, Bytes(page.begin(), page.end())});
        return;
      }
      responder.respond(SchemeResponse{
          207, {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}, {"X-Kind", "custom"}}, Bytes{'o', 'k'}});
    });
  };
}

} // namespace

TEST(ShellSchemes, AssetsAreServedOffTheMainThreadWithTheirType) {
  auto seen = std::make_shared<SchemeSeen>();
  auto files = memory_assets({{"/index.html", "<!doctype html><p>app</p>"}, {"/data.js", "export const x = 1;"}});
  Builder b;
  b.window(test_window("main"))
      .assets([seen, files](std::string_view path) {
        {
          std::lock_guard lock(seen->m);
          seen->asset_threads.push_back(std::this_thread::get_id());
          seen->asset_paths.emplace_back(path);
        }
        return files(path);
      })
      .on_command(echo_origin());
  auto main_thread = std::this_thread::get_id();
  int status = run_scenario(std::move(b), [&](App& app) {
    WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    // The fetch from host `elsewhere` turns a rejected promise into 'failed', so the script goes
    // on to its other results whichever way that request ends. The path count below decides that
    // case.
    Json r = page_call(main, R"JS(
      const ok = await fetch('/data.js');
      const missing = await fetch('/nothing%20here?q=1');
      const other = await fetch('lunso://elsewhere/data.js').then(r => r.status, () => 'failed');
      return { status: ok.status, type: ok.headers.get('Content-Type'), acao: ok.headers.get('Access-Control-Allow-Origin'),
               csp: ok.headers.get('Content-Security-Policy'), body: await ok.text(), missing: missing.status, other,
               me: await window.__lunso.invoke('whoami') };
    )JS");
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["type"], "text/javascript");
    EXPECT_EQ(r["acao"], "*");
    EXPECT_EQ(r["csp"], nullptr) << "no content-security policy";
    EXPECT_EQ(r["body"], "export const x = 1;");
    EXPECT_EQ(r["missing"], 404);
    EXPECT_EQ(r["me"]["origin"], "lunso://localhost");
    EXPECT_EQ(r["me"]["local"], true);
    std::lock_guard lock(seen->m);
    for (auto id : seen->asset_threads) EXPECT_NE(id, main_thread) << "an asset was read on the main thread";
    EXPECT_NE(std::find(seen->asset_paths.begin(), seen->asset_paths.end(), "/nothing%20here"), seen->asset_paths.end())
        << "the source gets the path as written, without the query";
    EXPECT_EQ(std::count(seen->asset_paths.begin(), seen->asset_paths.end(), "/data.js"), 1)
        << "only the asset origin's own host is served";
  });
  EXPECT_EQ(status, 0);
}

TEST(ShellSchemes, CustomSchemesAnswerLaterAndLocalOnesCountAsTheApplications) {
  auto seen = std::make_shared<SchemeSeen>();
  std::string page = "<!doctype html><p>media page</p>";
  Builder b;
  // Both windows open on a page of a custom scheme answered by the same kind of handler. Only
  // `workspace-media` is registered as SchemeOrigin::Local, so the different outcomes of `whoami`
  // come from that.
  WindowConfig local = test_window("main");
  local.url = WindowUrl{WindowUrl::Kind::External, "workspace-media://localhost/page"};
  WindowConfig remote = test_window("win-1");
  remote.url = WindowUrl{WindowUrl::Kind::External, "elsewhere://localhost/page"};
  b.window(local)
      .window(remote)
      .uri_scheme("workspace-media", recording_scheme(seen, page), SchemeOrigin::Local)
      .uri_scheme("elsewhere", recording_scheme(seen, page))
      .on_command(echo_origin());
  int status = run_scenario(std::move(b), [&](App& app) {
    WebView main = app.window("main")->webview();
    WebView win1 = app.window("win-1")->webview();
    ASSERT_TRUE(wait_for_page(main));
    ASSERT_TRUE(wait_for_page(win1));
    Json r = page_call(main, R"JS(
      const res = await fetch('workspace-media://localhost/item?x=1', { method: 'POST', body: 'payload',
                                                                      headers: { 'X-Probe': 'yes' } });
      return { status: res.status, kind: res.headers.get('X-Kind'), type: res.headers.get('Content-Type'),
               body: await res.text(), me: await window.__lunso.invoke('whoami') };
    )JS");
    EXPECT_EQ(r["status"], 207);
    EXPECT_EQ(r["kind"], "custom");
    EXPECT_EQ(r["type"], "text/plain");
    EXPECT_EQ(r["body"], "ok");
    EXPECT_EQ(r["me"]["origin"], "workspace-media://localhost");
    EXPECT_EQ(r["me"]["local"], true);
    // Without an access check of the program's, only the application's own pages may call.
    Json other = page_call(win1, "try { return await window.__lunso.invoke('whoami'); } catch (e) { return e; }");
    EXPECT_EQ(other, "Command whoami not allowed by ACL");

    std::lock_guard lock(seen->m);
    // The list also holds the page loads of two windows, which come in no fixed order, so the
    // request is found by its full address, query included.
    auto it = std::find_if(seen->scheme_requests.begin(), seen->scheme_requests.end(),
                           [](const Json& j) { return j["uri"] == "workspace-media://localhost/item?x=1"; });
    ASSERT_NE(it, seen->scheme_requests.end());
    EXPECT_EQ((*it)["view"], "main");
    EXPECT_EQ((*it)["method"], "POST");
    EXPECT_EQ((*it)["header"], "yes");
    EXPECT_EQ((*it)["body"], "payload");
  });
  EXPECT_EQ(status, 0);
}

TEST(ShellSchemes, ReservedSchemeNamesAreRefused) {
  for (const char* name : {"lunso", "lunso-ipc", ""}) {
    // A new Builder for each name keeps one refusal from hiding that another name was accepted.
    // The refusal is read from build(), not from uri_scheme().
    Builder b;
    b.uri_scheme(name, [](SchemeContext, SchemeRequest, SchemeResponder) {});
    auto app = b.build();
    EXPECT_FALSE(app.has_value()) << name;
  }
}
