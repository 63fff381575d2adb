// The command bridge end to end: a page served by the asset scheme calls test commands through
// `window.__lunso.invoke` and sees exactly what the handlers answered.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "shell/app_impl.h"
#include "window/shell_harness.h"
#include "support/temp_dir.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

namespace {

// Drives the command bridge from the page's side: scripts in a served page invoke commands, and
// the tests compare what the promises settle with. bridge_builder joins an access check, one
// plug-in and a handler that answers through its Responder at once, later from a worker, or not at
// all. Scenario bodies run on a thread of their own while the main loop serves, so what the
// handler notes in Calls is shared between threads. A scenario waits for the page to load before
// it makes its first call. The last test builds its shell by hand, because it needs the setup step
// for itself.
const char* kBridgePage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>app</body></html>)HTML";

// Written by the handler and read by the scenario thread. The counter is atomic and can be read
// alone; the list needs the mutex held.
struct Calls {
  std::atomic<int> handled{0};
  std::mutex m;
  std::vector<std::string> names;
};

// Returning true means the command was taken, even if it is rejected or left unanswered. Returning
// false makes the bridge reject the call with "Command ... not found". The closure shares
// ownership of the record, so it stays valid for as long as the handler exists.
CommandHandler test_commands(std::shared_ptr<Calls> calls) {
  return [calls](AppHandle& app, Invoke&& call, Responder reply) -> bool {
    {
      // Noted before the name is matched, so unknown commands are recorded and counted too. The
      // lock ends with this block and is not held while a command runs.
      std::lock_guard lock(calls->m);
      calls->names.push_back(call.command);
    }
    ++calls->handled;
    const std::string& name = call.command;
    if (name == "echo") {
      Json out = Json::object();
      // The body holds either Json or Bytes. Raw bytes are reported as the string "bytes", which
      // tells the page which of the two the handler was given.
      out["args"] = std::holds_alternative<Json>(call.body) ? std::get<Json>(call.body) : Json("bytes");
      out["webview"] = call.webview_label;
      out["window"] = call.window_label;
      out["origin"] = call.origin;
      out["local"] = call.local_origin;
      out["onMain"] = app.on_main_thread();
      auto h = call.headers.find("x-name");
      out["xName"] = h == call.headers.end() ? Json(nullptr) : Json(h->second);
      // Header names are looked up in lower case here, as for x-name above.
      out["keyHeader"] = call.headers.count("lunso-invoke-key") > 0;
      reply.resolve(std::move(out));
      return true;
    }
    if (name == "reverse") {
      // The type check has to come before std::get, which throws when the variant holds the other
      // type. A call with { not: 'bytes' } ends here.
      if (!std::holds_alternative<Bytes>(call.body)) {
        reply.reject("expected bytes");
        return true;
      }
      Bytes body = std::get<Bytes>(call.body);
      std::reverse(body.begin(), body.end());
      auto h = call.headers.find("x-prefix");
      Bytes out;
      // The header value is copied as it stands, with no percent-decoding: 'P%20' puts the four
      // bytes P, %, 2 and 0 in front of the reversed body.
      if (h != call.headers.end()) out.assign(h->second.begin(), h->second.end());
      out.insert(out.end(), body.begin(), body.end());
      reply.resolve_bytes(std::move(out));
      return true;
    }
    if (name == "empty_bytes") {
      reply.resolve_bytes({});
      return true;
    }
    if (name == "fail") {
      reply.reject("noWorkspace");
      return true;
    }
    if (name == "unicode") {
      reply.resolve(Json("\xc3\x84\xce\xa9 \xe4\xb8\xad \xff"));  // the last byte is not UTF-8
      return true;
    }
    if (name == "sleep") {
      // An asynchronous command: answers from a worker when its wait is over.
      app.spawn([&app, body = std::get<Json>(call.body), reply] {
        // Runs on the worker. The closure has its own copy of the responder, which keeps the call
        // answerable after the handler has returned true. The body was taken out with std::get
        // before the spawn, so this command must be called with JSON; a missing "ms" counts as 0.
        int ms = body.value("ms", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        Json out = Json::object();
        out["ms"] = ms;
        out["onMain"] = app.on_main_thread();
        reply.resolve(std::move(out));
      });
      return true;
    }
    if (name == "drop") return true;  // never answered: the responder goes away unanswered
    return false;
  };
}

// The shell shared by the tests that use run_scenario. It sets no setup step, because run_scenario
// installs its own to start the scenario thread.
Builder bridge_builder(std::shared_ptr<Calls> calls) {
  Builder b;
  b.window(test_window("main"))
      .assets(memory_assets({{"/index.html", kBridgePage}}))
      .on_command(test_commands(calls))
      .access_check([](const Invoke& call) -> std::optional<std::string> {
        // The returned text becomes the page's rejection reason, and nullopt lets the call pass.
        // "secret" is refused even for the application's own page, which gives the tests a refusal
        // without a foreign origin.
        if (call.command == "secret") return "Command secret not allowed by ACL";
        if (!call.local_origin) return "Command " + call.command + " not allowed by ACL";
        return std::nullopt;
      });
  Plugin plugin;
  plugin.name = "test";
  plugin.on_command = [](App&, std::string_view command, Invoke&& call, Responder reply) {
    // The plug-in gets the bare name: 'plugin:test|hello' arrives as "hello". Returning false for
    // another name gives the page a "not found" that quotes the full name, as the
    // 'plugin:test|bye' case shows.
    if (command != "hello") return false;
    reply.resolve(Json("hello " + std::get<Json>(call.body).value("who", std::string("?"))));
    return true;
  };
  b.plugin(std::move(plugin));
  return b;
}

// What an invoke settles with, as {"ok": value} or {"err": reason}.
std::string settle(const std::string& call) {
  // The result is a function body for page_call, which runs it as an async function, so await and
  // return are allowed. The call is pasted in unchanged and must be a valid JavaScript expression.
  // A string reason is passed on as it is, while an Error object is turned into text first.
  return "try { return { ok: await " + call + " }; } catch (e) { return { err: (typeof e === 'string' ? e : String(e)) }; }";
}

} // namespace

TEST(ShellBridge, JsonCallsRepliesAndRejections) {
  auto calls = std::make_shared<Calls>();
  int status = run_scenario(bridge_builder(calls), [&](App& app) {
    WebView view = app.window("main")->webview();
    // A failed ASSERT returns from this lambda only. run_scenario then still calls exit(0), so the
    // run ends normally and the failure is known from the test framework, not from the status.
    ASSERT_TRUE(wait_for_page(view));

    // Mixes a string, a number, a nested list and a null, so that a loss in either direction shows
    // up in the echoed arguments.
    Json r = page_call(view, settle("window.__lunso.invoke('echo', {dir: 'notes', n: 2, nested: {list: [1, 'x', null]}})"));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    const Json& ok = r["ok"];
    EXPECT_EQ(unordered(ok["args"]), nlohmann::json::parse(R"({"dir":"notes","n":2,"nested":{"list":[1,"x",null]}})"));
    EXPECT_EQ(ok["webview"], "main");
    EXPECT_EQ(ok["window"], "main");
    EXPECT_EQ(ok["origin"], "lunso://localhost");
    EXPECT_EQ(ok["local"], true);
    EXPECT_EQ(ok["onMain"], true) << "synchronous commands run on the main thread";
    EXPECT_EQ(ok["keyHeader"], false) << "the call key is not handed on to handlers";

    // No argument object: the handler still gets an object.
    r = page_call(view, settle("window.__lunso.invoke('echo')"));
    EXPECT_EQ(r["ok"]["args"], Json::object());

    struct Case {
      const char* call;
      Json expected;
    };
    // Names are matched exactly: 'Echo' and 'echo ' are unknown, and the empty name leaves two
    // spaces in its message. 'a/b?c#d%' carries characters with a meaning in URLs and must come
    // back unharmed. In the unicode case the stray byte 0xff arrives as the replacement character
    // U+FFFD, here the bytes ef bf bd.
    const Case cases[] = {
        {"window.__lunso.invoke('fail', {})", Json::parse(R"({"err":"noWorkspace"})")},
        {"window.__lunso.invoke('x', {})", Json::parse(R"({"err":"Command x not found"})")},
        {"window.__lunso.invoke('', {})", Json::parse(R"({"err":"Command  not found"})")},
        {"window.__lunso.invoke('Echo', {})", Json::parse(R"({"err":"Command Echo not found"})")},
        {"window.__lunso.invoke('echo ', {})", Json::parse(R"({"err":"Command echo  not found"})")},
        {"window.__lunso.invoke('a/b?c#d%', {})", Json::parse(R"({"err":"Command a/b?c#d% not found"})")},
        {"window.__lunso.invoke('secret', {})", Json::parse(R"({"err":"Command secret not allowed by ACL"})")},
        {"window.__lunso.invoke('drop', {})", Json::parse(R"({"err":"the command ended without an answer"})")},
        {"window.__lunso.invoke('plugin:test|hello', {who: 'page'})", Json::parse(R"({"ok":"hello page"})")},
        {"window.__lunso.invoke('plugin:test|bye', {})", Json::parse(R"({"err":"Command plugin:test|bye not found"})")},
        {"window.__lunso.invoke('plugin:none|hello', {})", Json::parse(R"({"err":"Command plugin:none|hello not found"})")},
        {"window.__lunso.invoke('unicode', {})", Json::parse("{\"ok\":\"\xc3\x84\xce\xa9 \xe4\xb8\xad \xef\xbf\xbd\"}")},
    };
    // page_call waits for each answer, so the cases run one after another and the handler has seen
    // the last of them before the names are counted below.
    for (const auto& c : cases) EXPECT_EQ(page_call(view, settle(c.call)), c.expected) << c.call;

    std::lock_guard lock(calls->m);
    EXPECT_EQ(std::count(calls->names.begin(), calls->names.end(), "secret"), 0) << "a refused call reaches no handler";
    EXPECT_EQ(std::count(calls->names.begin(), calls->names.end(), "plugin:test|hello"), 0)
        << "plug-in calls never reach the program's handler";
  });
  // The 0 comes from the exit after the scenario. run_scenario gives -1 when the shell could not
  // be built, and its watchdog exits with 99.
  EXPECT_EQ(status, 0);
}

TEST(ShellBridge, RawBytesWithHeadersInAndOut) {
  auto calls = std::make_shared<Calls>();
  int status = run_scenario(bridge_builder(calls), [&](App& app) {
    WebView view = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(view));
    // Every byte value, as a typed array, as an ArrayBuffer and as a view into a larger buffer.
    Json r = page_call(view, R"JS(
      const bytes = new Uint8Array(256).map((_, i) => i);
      const toList = (buf) => Array.from(new Uint8Array(buf));
      const a = await window.__lunso.invoke('reverse', bytes, { headers: { 'x-prefix': 'P%20' } });
      const b = await window.__lunso.invoke('reverse', bytes.buffer);
      const c = await window.__lunso.invoke('reverse', new Uint8Array(bytes.buffer, 10, 3));
      const d = await window.__lunso.invoke('empty_bytes', {});
      const e = await window.__lunso.invoke('echo', new Uint8Array([1]), { headers: new Headers({ 'X-Name': 'a%20b' }) });
      const f = await window.__lunso.invoke('echo', {}, { headers: [['x-name', 'pairs']] });
      let g;
      try { await window.__lunso.invoke('reverse', { not: 'bytes' }); } catch (err) { g = err; }
      return { a: toList(a), aIsBuffer: a instanceof ArrayBuffer, b: toList(b), c: toList(c), d: toList(d),
               e: e, f: f.xName, g: g };
    )JS");
    std::vector<int> reversed(256);
    // The page sends the bytes 0 to 255 in order, so position i of the reversed answer holds 255 -
    // i.
    for (int i = 0; i < 256; ++i) reversed[i] = 255 - i;
    std::vector<int> with_prefix = {'P', '%', '2', '0'};
    // Four prefix bytes and then the 256 reversed ones, 260 in total.
    with_prefix.insert(with_prefix.end(), reversed.begin(), reversed.end());
    EXPECT_EQ(r["a"], Json(with_prefix)) << "the header arrives as sent (still percent-encoded)";
    EXPECT_EQ(r["aIsBuffer"], true);
    EXPECT_EQ(r["b"], Json(reversed));
    // The view starts at offset 10 and is 3 long, so bytes 10, 11 and 12 are sent. Sending the
    // whole underlying buffer would give 256 values instead.
    EXPECT_EQ(r["c"], Json::parse("[12,11,10]"));
    EXPECT_EQ(r["d"], Json::array());
    EXPECT_EQ(r["e"]["args"], "bytes");
    EXPECT_EQ(r["e"]["xName"], "a%20b") << "header names reach the handler lower-cased";
    EXPECT_EQ(r["f"], "pairs");
    EXPECT_EQ(r["g"], "expected bytes");
  });
  EXPECT_EQ(status, 0);
}

TEST(ShellBridge, AsynchronousAnswersArriveInFinishOrder) {
  auto calls = std::make_shared<Calls>();
  int status = run_scenario(bridge_builder(calls), [&](App& app) {
    WebView view = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(view));
    // note passes its value on, so the chained promises still carry the results. Promise.all keeps
    // the order of its input, which makes results[0] the slow call although it finishes last.
    Json r = page_call(view, R"JS(
      const order = [];
      const note = (tag) => (v) => { order.push(tag); return v; };
      const slow = window.__lunso.invoke('sleep', { ms: 600 }).then(note('slow'));
      const fast = window.__lunso.invoke('sleep', { ms: 50 }).then(note('fast'));
      const sync = window.__lunso.invoke('echo', {}).then(note('sync'));
      const results = await Promise.all([slow, fast, sync]);
      return { order, slowOnMain: results[0].onMain };
    )JS");
    // The 600 ms call starts before the 50 ms one, so "fast" can come ahead of "slow" only if the
    // two waits overlap. Run one at a time, they would finish in the order they were started.
    EXPECT_EQ(r["order"], Json::parse(R"(["sync","fast","slow"])"));
    EXPECT_EQ(r["slowOnMain"], false) << "asynchronous commands run on a worker";
  });
  EXPECT_EQ(status, 0);
}

// Calls that do not come through the bridge script (no key, a wrong key) are dropped: no handler
// sees them, the page gets no answer it can read, and one line goes to standard error.
TEST(ShellBridge, CallsWithoutTheKeyAreDroppedAndBadBodiesRefused) {
  auto calls = std::make_shared<Calls>();
  lunso::test_support::TempDir made("lunso-stderr");
  const std::string path = made / "stderr";
  // O_CLOEXEC keeps this descriptor out of programs started during the run. The copy that dup2
  // installs as descriptor 2 does not inherit the flag.
  int capture = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(capture, 0);
  std::string key;
  int status = run_scenario(bridge_builder(calls), [&](App& app) {
    WebView view = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(view));
    // Read on the main thread. If that call does not return in time the key stays empty, and the
    // length check below stops the scenario.
    key = app.call_main([&] { return app.impl().call_key; }, 5s).value_or("");
    ASSERT_EQ(key.size(), 32u);
    int before = calls->handled.load();

    fflush(stderr);
    int saved = dup(2);
    // Descriptor 2 belongs to the whole process, so output from other threads lands in the file as
    // well. That is why the count at the end looks for a phrase and not for lines.
    dup2(capture, 2);
    Json r = page_call(view, R"JS(
      const out = {};
      const attempt = async (name, headers) => {
        try {
          const res = await fetch('lunso-ipc://localhost/echo', { method: 'POST', body: '{}', headers });
          out[name] = 'status ' + res.status;
        } catch (e) { out[name] = 'failed'; }
      };
      await attempt('none', { 'Content-Type': 'application/json' });
      await attempt('wrong', { 'Content-Type': 'application/json', 'Lunso-Invoke-Key': '0123456789abcdef0123456789abcdef' });
      await attempt('empty', { 'Content-Type': 'application/json', 'Lunso-Invoke-Key': '' });
      return out;
    )JS");
    fflush(stderr);
    // Restored before the calls that carry the key, so the file holds just what was written during
    // the three attempts.
    dup2(saved, 2);
    close(saved);
    for (const char* name : {"none", "wrong", "empty"}) EXPECT_EQ(r[name], "failed") << name;
    EXPECT_EQ(calls->handled.load(), before) << "a dropped call reached the handler";

    // With the key but a body that is not JSON: refused with a reason, nothing runs, no crash.
    std::string script = R"JS(
      const send = async (body, type) => {
        const res = await fetch('lunso-ipc://localhost/echo', { method: 'POST', body,
          headers: { 'Content-Type': type, 'Lunso-Invoke-Key': '@KEY@' } });
        return { status: res.status, body: await res.text() };
      };
      return { bad: await send('{"dir": ', 'application/json'), trailing: await send('{} x', 'application/json'),
               deep: await send('['.repeat(100000), 'application/json'),
               utf8: await send(new Uint8Array([0x22, 0xff, 0x22]), 'application/json'),
               empty: await send('', 'application/json') };
    )JS";
    // The script is a raw string and cannot take the key directly. The placeholder is five
    // characters long and occurs once.
    script.replace(script.find("@KEY@"), 5, key);
    r = page_call(view, script);
    // An unfinished object, a valid value with text after it, 100000 opening brackets, and a
    // quoted string holding the byte 0xff.
    for (const char* name : {"bad", "trailing", "deep", "utf8"}) {
      EXPECT_EQ(r[name]["status"], 400) << name;
      // The reason is itself sent as a JSON string. With exceptions turned off, text that does not
      // parse gives a discarded value, so the next check reports it instead of the parser
      // throwing.
      Json reason = Json::parse(r[name]["body"].get<std::string>(), nullptr, false);
      ASSERT_TRUE(reason.is_string()) << name << ": " << r[name].dump();
      EXPECT_TRUE(reason.get<std::string>().starts_with("invalid JSON body: ")) << reason;
    }
    EXPECT_EQ(r["empty"]["status"], 200) << "an empty body is taken as null";
    // Of the five calls with the key, just the empty body reaches the handler.
    EXPECT_EQ(calls->handled.load(), before + 1);
  });
  EXPECT_EQ(status, 0);
  // Opened anew by path, because writing through the duplicated descriptor moved the offset it
  // shares with capture to the end of the text.
  std::ifstream in(path);
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  close(capture);
  std::size_t lines = 0;
  for (std::size_t at = err.find("dropped a command call"); at != std::string::npos;
       at = err.find("dropped a command call", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << err;
  EXPECT_EQ(err.find(key), std::string::npos) << "the call key must never be written";
}

// Calls that arrive while the setup step runs wait until it has returned.
TEST(ShellBridge, NoCallIsServedBeforeTheSetupStepReturns) {
  auto calls = std::make_shared<Calls>();
  // These flags are captured by reference in the handler, so they must live until the run is over.
  std::atomic<bool> setup_done{false};
  std::atomic<bool> early_call{false};
  Builder b;
  b.window(test_window("main"))
      .assets(memory_assets({{"/index.html", R"HTML(<!doctype html><script>
          window.__early = window.__lunso.invoke('echo', { early: true });
        </script>)HTML"}}))
      .on_command([&, inner = test_commands(calls)](AppHandle& app, Invoke&& call, Responder reply) {
        // Runs when a call is really served. If that happened inside the loop below, setup_done
        // would still be false and the early call would be noted.
        if (!setup_done) early_call = true;
        return inner(app, std::move(call), std::move(reply));
      });
  std::thread driver;
  b.setup([&](App& app) -> std::expected<void, std::string> {
    // Keep the main loop inside the setup step until the page's first call has been sent.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && app.impl().held_calls.empty()) {
      // Does not block when nothing is pending, so the deadline is still checked. Running the loop
      // from here lets the page load and its call arrive while the setup step has not yet
      // returned.
      g_main_context_iteration(nullptr, FALSE);
    }
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has a result
    // type.
    EXPECT_FALSE(app.impl().held_calls.empty()) << "the page's call never arrived during setup";
    setup_done = true;
    // The page has to be asked from another thread: this one must return from the setup step
    // before the held call can be answered.
    driver = std::thread([&app] {
      WebView view = app.window("main")->webview();
      Json r = page_call(view, "return await window.__early;");
      EXPECT_EQ(r["args"]["early"], true);
      app.exit(0);
    });
    return {};
  });
  auto app = b.build();
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ((*app)->run(), 0);
  // The thread uses the app, so it has to end before the app goes out of scope.
  driver.join();
  EXPECT_FALSE(early_call.load());
}
