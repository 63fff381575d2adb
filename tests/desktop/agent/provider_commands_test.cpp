// The provider commands as a page calls them, with the process's own agent PATH: a login shell
// that names the fake folder, which is also the application's whole PATH.
#include "desktop/agent/provider_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/agent/agent_test_support.h"
#include "desktop/agent/runs.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using dispatch::rejection_of;
using shell::Json;
using testing::FakeTools;

// The tool folder and the environment belong to the whole suite, while the harness, the event log
// and the sign-in state are new for each test. A tool written by one test therefore stays visible
// to those after it unless that test removes it.
class ProviderCommands : public ::testing::Test {
 protected:
  // Runs once, before any test asks for the agent PATH. The shell script and the home must exist
  // before the variables name them, and clearing the last three keeps the settings of the machine
  // running the tests out of the answers.
  static void SetUpTestSuite() {
    fake = new FakeTools();
    testing::make_dir(fake->path("home"));
    std::string shell = fake->tool("fakesh", "printf '\\n__LUNSO_PATH__" + fake->bin() + "\\n'");
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("HOME", fake->path("home").c_str(), 1);
    ::setenv("PATH", fake->bin().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("DSH_HOME");
    ::unsetenv("DEEPSEEK_API_KEY");
  }
  static void TearDownTestSuite() { delete fake; }

  // The body runs after all members are built, so `agents` is ready here although it is declared
  // after `harness`. The commands and the test share this one object.
  ProviderCommands() : harness([](dispatch::Dispatcher& d) { register_provider_commands(d); }) {
    harness.app().state().manage(agents);
  }
  // Ends a sign-in that a failed test left waiting for its code.
  ~ProviderCommands() override { agents->kill_all(); }

  // Folds the kinds of reply into one JSON value, so that a test can compare any answer directly:
  // a rejection becomes {"rejected": text}, and a command that succeeds without a result gives
  // null.
  Json call(std::string_view name, Json args = Json::object(), std::string_view label = "main") {
    auto reply = harness.call(name, std::move(args), {}, label);
    if (auto text = rejection_of(reply)) return Json{{"rejected", *text}};
    if (auto* value = std::get_if<Json>(&reply)) return *value;
    return Json("bytes");
  }
  std::vector<Json> login_events_to(const std::string& label) {
    std::vector<Json> out;
    for (auto& e : log.events()) {
      if (e.name == "agent-login" && e.target == label) out.push_back(e.payload);
    }
    return out;
  }

  static FakeTools* fake;
  dispatch::Harness harness;
  // Built from the harness's application, so it must stay declared after `harness`.
  dispatch::EventLog log{harness.app()};
  std::shared_ptr<Agents> agents = std::make_shared<Agents>();
};
FakeTools* ProviderCommands::fake = nullptr;

TEST_F(ProviderCommands, ArgumentsAreTakenFirst) {
  auto missing = call("agent_deepseek_key");
  ASSERT_TRUE(missing.contains("rejected"));
  EXPECT_TRUE(missing["rejected"].get<std::string>().starts_with("invalid args `key` for command `agent_deepseek_key`: "));
  auto wrong = call("agent_opencode_key", {{"key", 5}});
  EXPECT_TRUE(wrong["rejected"].get<std::string>().starts_with("invalid args `key` for command `agent_opencode_key`: "));
  // A string of one space passes the type check and is refused for its content, with a fixed text
  // instead of the "invalid args" one.
  EXPECT_EQ(call("agent_opencode_key", {{"key", " "}}), Json({{"rejected", "bad key"}}));
  EXPECT_EQ(call("agent_deepseek_key", {{"key", "k\u00e9y"}}), Json({{"rejected", "key-invalid"}}));
  EXPECT_EQ(call("agent_logout", {{"provider", "x"}}), Json({{"rejected", "bad provider"}}));
  EXPECT_EQ(call("agent_opencode_fork", {{"run", 7}, {"session", "ses_a"}}), Json({{"rejected", "not running"}}));
  // With no sign-in under way, cancelling succeeds quietly, while sending a code is refused.
  EXPECT_EQ(call("agent_login_cancel"), Json(nullptr));
  EXPECT_EQ(call("agent_login_code", {{"code", "x"}}), Json({{"rejected", "not signing in"}}));
}

TEST_F(ProviderCommands, ProvidersAnswerFourRecordsInOrder) {
  fake->tool("codex", "exit 0");
  auto list = call("agent_providers");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> ids;
  for (auto& r : list) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "deepseek", "opencode"}));
  EXPECT_EQ(list[1], Json::parse(R"({"id":"codex","installed":true,"signedIn":true})"));
  ::unlink(fake->path("bin/codex").c_str());
}

TEST_F(ProviderCommands, SignInEventsGoToTheStartingWindow) {
  // The prompt has no line feed and the script then blocks on its input, so the "code" event has
  // to come from an unfinished line. `head` needs its full path because PATH holds the fake folder
  // alone.
  fake->tool("claude", "printf 'Open https://ex.test/x\\nPaste code: '; /usr/bin/head -n 1 > " + fake->path("code") +
                           "; exit 0");
  EXPECT_EQ(call("agent_login_start", {{"provider", "claude"}}, "win-1"), Json(nullptr));
  ASSERT_TRUE(harness.app().run_until([&] { return login_events_to("win-1").size() >= 2; }, 5s));
  // The sign-in is running by now, yet another window gets the same refusal as if there were none.
  // The refused code must not reach the tool, which would take it as its one line and exit.
  EXPECT_EQ(call("agent_login_code", {{"code", "abc"}}, "main"), Json({{"rejected", "not signing in"}}));
  EXPECT_EQ(call("agent_login_code", {{"code", "abc"}}, "win-1"), Json(nullptr));
  ASSERT_TRUE(harness.app().run_until([&] { return login_events_to("win-1").size() >= 3; }, 5s));
  EXPECT_EQ(testing::wait_for_file(fake->path("code")), "abc\n");
  auto events = login_events_to("win-1");
  EXPECT_EQ(events[0], Json::parse(R"({"kind":"url","url":"https://ex.test/x"})"));
  EXPECT_EQ(events[1], Json::parse(R"({"kind":"code"})"));
  EXPECT_EQ(events[2], Json::parse(R"({"kind":"done","ok":true})"));
  EXPECT_TRUE(login_events_to("main").empty());
}

}  // namespace
}  // namespace lunso::agent
