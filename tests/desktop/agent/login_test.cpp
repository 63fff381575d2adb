/*
 * Checks the text helpers, the sign-in and the sign-out of the agent tools, with small shell
 * scripts standing in for the tools. A sign-in fills the one slot in Agents, which the windows
 * share under login_mutex. What its tool prints and how it exits become agent-login events for the
 * window that started it, and the tests run the app loop until the events they expect are in the
 * log. Sign-out returns its answer directly, so those tests compare that answer, the files left
 * behind and the DELETE requests the fake opencode server recorded.
 */
#include "desktop/agent/login.h"

#include <gtest/gtest.h>

#include <map>

#include "dispatch/headless_app.h"
#include "desktop/agent/opencode_test_support.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeOpenCode;
using testing::FakeTools;
using testing::gone_within;
using testing::read_file;
using testing::wait_for_file;
using testing::write_file;

// ESC [ runs to its final letter, ESC ] to a BEL or to an ESC with the character after it, and any
// other ESC takes one character, so é goes with both its bytes. A sequence cut off by the end of
// the text is dropped, while a BEL outside a sequence stays. The literals are split before "7b"
// and "b" because a hex escape would otherwise take those digits in.
TEST(StripEscapes, DropsEscapeSequencesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[1mbold\x1b[0m", "bold"},
      {"a\x1b[38;5;12mb", "ab"},
      {"a\x1b[12", "a"},
      {"a\x1b]8;;https://x\x07link\x1b]8;;\x07", "alink"},
      {"a\x1b]title\x1b\\b", "ab"},
      {"a\x1b]title\x1b\xc3\xa9" "b", "ab"},
      {"a\x1b]unterminated", "a"},
      {"a\x1b" "7b", "ab"},
      {"a\x1b\xc3\xa9z", "az"},
      {"end\x1b", "end"},
      {"keep\r\n\ttabs\x07", "keep\r\n\ttabs\x07"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_escapes(c.in), c.out) << c.in;
}

TEST(FirstUrl, RunsToWhiteSpaceOrTheEnd) {
  struct Case {
    std::string in;
    std::optional<std::string> url;
  } cases[] = {
      {"Open https://ex.test/a?b=1\nmore", "https://ex.test/a?b=1"},
      {"go https://ex.test/p", "https://ex.test/p"},
      {"https://a\u00a0b", "https://a"},
      {"https://a\u3000b", "https://a"},
      {"https://\u00e9x y", "https://\u00e9x"},
      {"https:// x", "https://"},
      {"http://plain", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_url(c.in), c.url) << c.in;
}

// Sign-ins of fake tools for the windows "main" and "win-1", their events as the app records them.
class Login : public ::testing::Test {
 protected:
  Login() { ctx = testing::fake_context(fake); }
  // A cancel ends only the sign-in of its own window, so both labels are cancelled before the
  // processes are checked.
  ~Login() override {
    login_cancel(*agents, "main");
    login_cancel(*agents, "win-1");
    for (long pid : pids) EXPECT_TRUE(gone_within(pid));
    std::this_thread::sleep_for(100ms);  // the exit waiters find the slot empty
  }

  // A later call puts a new script in place of the old one; a sign-in already running is not
  // touched.
  void claude(const std::string& body) { fake.tool("claude", body); }

  // Returns the process id for the checks on its life and keeps it for the destructor. The slot is
  // read under the mutex because a tool that ends quickly can empty it meanwhile; the id is then
  // 0.
  long start(const std::string& label, std::string_view provider = "claude") {
    auto started = login_start(app, agents, label, provider, ctx);
    EXPECT_TRUE(started) << started.error();
    std::lock_guard lock(agents->login_mutex);
    long pid = agents->login ? static_cast<long>(agents->login->pid) : 0;
    pids.push_back(pid);
    return pid;
  }

  // Takes the payloads in the order they were recorded, leaving out other event names and other
  // windows.
  std::vector<Json> events_to(const std::string& label) {
    std::vector<Json> out;
    for (auto& e : log.events()) {
      if (e.name == "agent-login" && e.target == label) out.push_back(e.payload);
    }
    return out;
  }
  // Runs the app loop for up to five seconds. Either kind of end counts, so callers check "ok"
  // themselves.
  bool wait_done(const std::string& label) {
    return app.run_until(
        [&] {
          for (auto& e : events_to(label)) {
            if (e["kind"] == "done") return true;
          }
          return false;
        },
        5s);
  }

  FakeTools fake;
  ToolContext ctx;
  dispatch::HeadlessApp app;
  // Built on app, so it has to be declared after it and is destroyed before it.
  dispatch::EventLog log{app};
  std::shared_ptr<Agents> agents = std::make_shared<Agents>();
  std::vector<long> pids;
};

TEST_F(Login, ReportsAddressCodeRequestAndEnd) {
  // The tool prints an address in bold and a prompt, then blocks until a line arrives on its
  // input, which it saves in the file "code". The sleep keeps the last two prompts from arriving
  // in one read.
  claude("printf '\\033[1mOpen https://ex.test/a?b=1\\033[0m\\nPaste code: '\n/usr/bin/head -n 1 > " +
         fake.path("code") + "\nprintf 'Paste code\\n'; /bin/sleep 0.2; printf 'ok Paste code\\n'; exit 0");
  start("main");
  // The address and the first prompt must both be reported before the code is handed over.
  ASSERT_TRUE(app.run_until([&] { return events_to("main").size() >= 2; }, 5s));
  ASSERT_TRUE(login_code(*agents, "main", "  abc\r\n"));
  // The code is trimmed at both ends and sent with a single newline, which is what lets head
  // finish.
  EXPECT_EQ(wait_for_file(fake.path("code")), "abc\n");
  ASSERT_TRUE(wait_done("main"));
  auto events = events_to("main");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(base::dump_json(events.front()), R"({"kind":"url","url":"https://ex.test/a?b=1"})");
  EXPECT_EQ(base::dump_json(events.back()), R"({"kind":"done","ok":true})");
  auto codes = std::count_if(events.begin(), events.end(), [](auto& e) { return e["kind"] == "code"; });
  // One for the prompt before the code was given and two for those after it: a repeated prompt is
  // reported again.
  EXPECT_EQ(codes, 3);
  std::lock_guard lock(agents->login_mutex);
  // The slot is already free once the end has been reported.
  EXPECT_FALSE(agents->login);
}

TEST_F(Login, FailedExitAndBadProviders) {
  claude("echo no; exit 1");
  start("main");
  ASSERT_TRUE(wait_done("main"));
  EXPECT_EQ(base::dump_json(events_to("main").back()), R"({"kind":"done","ok":false})");

  claude("exec /bin/sleep 1000");
  long running = start("main");
  // Provider names are matched with their case. This and the next two refusals come while a
  // sign-in of the same window is running, and none of them may end it.
  EXPECT_EQ(login_start(app, agents, "main", "Claude", ctx).error(), "bad provider");
  EXPECT_EQ(login_start(app, agents, "main", "codex", ctx).error(), "codex-not-found");
  // The shell opens its script by name: let it reach the sleep before the script goes.
  for (int i = 0; i < 500 && !read_file("/proc/" + std::to_string(running) + "/cmdline").value_or("").starts_with("/bin/sleep");
       ++i) {
    // 500 rounds of 10 ms bound this wait at about five seconds.
    std::this_thread::sleep_for(10ms);
  }
  ::unlink(fake.path("bin/claude").c_str());
  EXPECT_EQ(login_start(app, agents, "main", "claude", ctx).error(), "claude-not-found");
  // The tool is looked up before the old sign-in is replaced, so a failed start leaves that one
  // alive.
  EXPECT_TRUE(testing::alive(running));
}

TEST_F(Login, AnotherWindowReplacesTheSignIn) {
  claude("exec /bin/sleep 1000");
  long first = start("main");
  long second = start("win-1");
  EXPECT_TRUE(gone_within(first));
  // The window that lost its sign-in is told once, as a failed end; the tool printed nothing, so
  // there is no other event.
  EXPECT_EQ(events_to("main"), std::vector<Json>{Json::parse(R"({"kind":"done","ok":false})")});
  // The same window starting again gets no event for the one it replaces.
  start("win-1");
  EXPECT_TRUE(gone_within(second));
  // An event that must not come cannot be waited for, so a wrong one is given time to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events_to("win-1").empty());
}

TEST_F(Login, CodeAndCancelBelongToTheSignInsWindow) {
  EXPECT_EQ(login_code(*agents, "main", "x").error(), "not signing in");
  claude("exec /bin/sleep 1000");
  long pid = start("main");
  // A window without a sign-in of its own gets the same error as when none is running at all.
  EXPECT_EQ(login_code(*agents, "win-1", "x").error(), "not signing in");
  login_cancel(*agents, "win-1");
  EXPECT_TRUE(testing::alive(pid));
  login_cancel(*agents, "main");
  EXPECT_TRUE(gone_within(pid));
  std::this_thread::sleep_for(200ms);
  // A cancel ends the tool without a "done" event, unlike a replacement by another window.
  EXPECT_TRUE(events_to("main").empty());
  EXPECT_EQ(login_code(*agents, "main", "x").error(), "not signing in");
}

// Each read is decoded by itself: a character split between two reads becomes U+FFFD, and the
// address found in the first read is sent as far as it had arrived. The tool writes the rest
// only once the address was seen, so the two writes are never read as one.
TEST_F(Login, SplitCharacterAndEarlyAddress) {
  // Octal 303 and 251 are the bytes C3 and A9, the two halves of é. The loop holds the second half
  // back until the file "go" exists.
  claude("printf 'https://a\\303'; while [ ! -e " + fake.path("go") +
         " ]; do /bin/sleep 0.01; done; printf '\\251b more\\n'; exit 0");
  start("main");
  ASSERT_TRUE(app.run_until([&] { return !events_to("main").empty(); }, 5s));
  write_file(fake.path("go"), "");
  ASSERT_TRUE(wait_done("main"));
  auto events = events_to("main");
  // The address and the end: the "b" that arrives later does not cause a second, longer address to
  // be sent.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Json::parse(R"({"kind":"url","url":"https://a\ufffd"})"));
}

TEST_F(Login, LongOutputIsCutBack) {
  // 70,000 bytes after an address and a prompt: the stored text is cut back, the address is not
  // sent again, and a prompt after the cut does not count as a second one.
  claude("printf 'https://early.test Paste code '; /usr/bin/head -c 70000 /dev/zero | /usr/bin/tr '\\0' 'x';"
         " printf 'Paste code'; exit 0");
  start("main");
  ASSERT_TRUE(wait_done("main"));
  auto events = events_to("main");
  std::vector<std::string> kinds;
  for (auto& e : events) kinds.push_back(e["kind"]);
  // Without a cut in between, repeated prompts are each reported, as in
  // ReportsAddressCodeRequestAndEnd.
  EXPECT_EQ(kinds, (std::vector<std::string>{"url", "code", "done"}));
}

class Logout : public ::testing::Test {
 protected:
  Logout() {
    ctx = testing::fake_context(fake);
    vars["HOME"] = fake.path("home");
    // The lookup reads vars at the time of each call, so a test can change a variable between two
    // sign-outs.
    ctx.env = testing::env_of(vars);
  }
  // Folds the three outcomes into one string: "true", "false" or the error text.
  std::string answer(std::string_view provider) {
    auto out = logout(provider, ctx);
    return out ? (*out ? "true" : "false") : out.error();
  }
  // Counts over the whole request record, so the number grows from one sign-out to the next within
  // a test.
  int deletes(const FakeOpenCode& opencode) {
    auto requests = opencode.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.starts_with("DELETE "); }));
  }

  FakeTools fake;
  // Declared before ctx, whose environment reads from it, so that it outlives ctx.
  std::map<std::string, std::string> vars;
  ToolContext ctx;
};

TEST_F(Logout, ToolsAndTheDeepSeekKey) {
  EXPECT_EQ(answer("claude"), "claude-not-found");
  EXPECT_EQ(answer("codex"), "codex-not-found");
  EXPECT_EQ(answer("opencode"), "opencode-not-found");
  EXPECT_EQ(answer("Codex"), "bad provider");
  // Exit status 9 for any other arguments means that "true" also proves the tool was called with
  // "auth logout".
  fake.tool("claude", "[ \"$1 $2\" = 'auth logout' ] || exit 9; exit 0");
  fake.tool("codex", "exit 1");
  EXPECT_EQ(answer("claude"), "true");
  EXPECT_EQ(answer("codex"), "false");

  testing::make_dir(fake.path("home/.dsh"));
  write_file(fake.path("home/.dsh/.env"), "A=1\nDEEPSEEK_API_KEY=k\n");
  EXPECT_EQ(answer("deepseek"), "true");
  // Only the line with the key goes; the other settings in the file stay.
  EXPECT_EQ(read_file(fake.path("home/.dsh/.env")), "A=1\n");
  vars["DEEPSEEK_API_KEY"] = "still";
  // The key is no longer in the file but still comes from the environment, so the user is not
  // signed out.
  EXPECT_EQ(answer("deepseek"), "false");
  vars.erase("HOME");
  EXPECT_EQ(answer("deepseek"), "no home folder");
}

TEST_F(Logout, OpenCodeCredentials) {
  FakeOpenCode opencode(fake, "prefixed", "2.0.0");
  EXPECT_EQ(answer("opencode"), "true");  // nothing stored
  EXPECT_EQ(deletes(opencode), 0);

  // Each list pairs a good id with one that does not fit into a request path. The ids are checked
  // before the first request, so "a" is not deleted either.
  for (std::string ids : {R"(["a","b/c"])", R"(["a","b c"])", R"(["a",".."])", R"(["a",""])"}) {
    opencode.set("creds.json", ids);
    EXPECT_EQ(answer("opencode"), "false") << ids;
    EXPECT_EQ(deletes(opencode), 0) << ids;
  }

  opencode.set("creds.json", R"(["a","b"])");
  EXPECT_EQ(answer("opencode"), "true");
  EXPECT_EQ(deletes(opencode), 2);

  // A list that cannot be read is an error with its status, not an empty list, which would count
  // as signed out.
  opencode.set("override.json", R"({"GET /api/credential": [500, "{}"]})");
  EXPECT_EQ(answer("opencode"), "credentials: 500");
}

TEST_F(Logout, OpenCodePlainStopsAtTheFirstRefusal) {
  FakeOpenCode opencode(fake, "plain");
  testing::make_dir(fake.path("home/.local/share/opencode"));
  // The file names b first, yet a is deleted first. The server answers that with status 200 and
  // the body "false", which counts as a refusal, so b is never asked for.
  write_file(fake.path("home/.local/share/opencode/auth.json"), R"({"b":{},"a":{}})");
  opencode.set("override.json", R"({"DELETE /auth/a": [200, "false"]})");
  EXPECT_EQ(answer("opencode"), "false");
  auto requests = opencode.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(deletes(opencode), 1);
  EXPECT_TRUE(requests.back().starts_with("DELETE /auth/a HTTP/1.1\r\n"));
}

// opencode keeps its credentials under "XDG_DATA_HOME" when that is set and not empty: sign-out
// deletes the ids listed there, not those of a file left under the home folder.
TEST_F(Logout, OpenCodePlainTakesItsListFromTheDataHome) {
  FakeOpenCode opencode(fake, "plain");
  testing::make_dir(fake.path("home/.local/share/opencode"));
  write_file(fake.path("home/.local/share/opencode/auth.json"), R"({"h":{}})");
  testing::make_dir(fake.path("data/opencode"));
  write_file(fake.path("data/opencode/auth.json"), R"({"x":{}})");
  // An empty "XDG_DATA_HOME" counts as not set, so the second round falls back to the home folder
  // and its id "h".
  for (auto [data, id] : {std::pair{"data", "x"}, std::pair{"", "h"}}) {
    SCOPED_TRACE(data);
    vars["XDG_DATA_HOME"] = *data ? fake.path(data) : "";
    ::unlink((opencode.state() + "/requests").c_str());
    (void)answer("opencode");
    // The request record was removed before this sign-out, so only its own deletes are found.
    // Cutting at " HTTP/" leaves the method and the path.
    std::vector<std::string> deleted;
    for (auto& r : opencode.requests()) {
      if (r.starts_with("DELETE ")) deleted.push_back(r.substr(0, r.find(" HTTP/")));
    }
    EXPECT_EQ(deleted, std::vector<std::string>{"DELETE /auth/" + std::string(id)});
  }
}

}  // namespace
}  // namespace lunso::agent
