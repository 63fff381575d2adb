/*
 * Tests forking an OpenCode session at its last user message, against a fake server whose replies
 * come from `override.json`. The first test covers the id rules alone. The `Fork` fixture starts a
 * server, forks through its address and keeps the requests for inspection, while `ForkCommand`
 * enters runs into `Agents` and lets the command find the server by run id and window label. The
 * last two tests measure how long the command keeps trying a server that does not listen yet.
 */
#include "desktop/agent/fork.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "desktop/agent/opencode_test_support.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenCode;
using testing::FakeTools;

TEST(OpenCodeIds, FollowTheIdRule) {
  // The limit of 64 characters includes the prefix: 4 + 60 passes, 4 + 61 does not. A bare prefix
  // is accepted.
  EXPECT_TRUE(opencode_id_ok("ses_" + std::string(60, 'a'), "ses_"));
  EXPECT_FALSE(opencode_id_ok("ses_" + std::string(61, 'a'), "ses_"));
  EXPECT_TRUE(opencode_id_ok("ses_", "ses_"));
  EXPECT_FALSE(opencode_id_ok("ses", "ses_"));
  EXPECT_FALSE(opencode_id_ok("ses_a-b", "ses_"));
  EXPECT_FALSE(opencode_id_ok("msg_ab", "ses_"));
  // The flag selects the reply's shape: true looks for the id under `data`, false at the top
  // level. A valid id in the wrong place gives nothing, and so does one without the "ses_" prefix.
  EXPECT_EQ(forked_session(false, R"({"id":"ses_new"})"), "ses_new");
  EXPECT_EQ(forked_session(true, R"({"data":{"id":"ses_new"}})"), "ses_new");
  EXPECT_EQ(forked_session(true, R"({"id":"ses_new"})"), std::nullopt);
  EXPECT_EQ(forked_session(false, R"({"id":"new"})"), std::nullopt);
  EXPECT_EQ(forked_session(false, "ses_new"), std::nullopt);
}

// One extra fake server of either interface, with the replies of `override.json`.
class Fork : public ::testing::Test {
 protected:
  // Answers the new session id or the error text in one string, so a test compares either outcome
  // the same way. The fake server lives only for this call, so its requests are copied to the
  // member before returning; when no server starts, the member keeps its earlier content.
  std::string fork_with(const std::string& mode, const std::string& overrides, const std::string& session = "ses_a") {
    FakeOpenCode opencode(fake, mode);
    opencode.set("override.json", overrides);
    auto server = opencode_serve(std::nullopt, false, testing::fake_context(fake));
    if (!server) return "no server: " + server.error();
    auto out = opencode_fork_before_last(server->address(), session);
    requests = opencode.requests();
    return out ? *out : out.error();
  }

  FakeTools fake;
  std::vector<std::string> requests;
};

// The list runs from oldest to newest. msg_3 is last but belongs to the assistant, so the search
// settles on msg_2.
TEST_F(Fork, PlainTakesTheLastUserMessage) {
  EXPECT_EQ(fork_with("plain", R"({
    "GET /session/ses_a/message": [200, "[{\"info\":{\"role\":\"user\",\"id\":\"msg_1\"}},{\"info\":{\"role\":\"user\",\"id\":\"msg_2\"}},{\"info\":{\"role\":\"assistant\",\"id\":\"msg_3\"}}]"],
    "POST /session/ses_a/fork": [200, "{\"id\":\"ses_new\"}"]})"),
            "ses_new");
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().starts_with("POST /session/ses_a/fork HTTP/1.1\r\n"));
  EXPECT_TRUE(requests.back().ends_with("\r\n\r\n{\"messageID\":\"msg_2\"}"));
}

// The query asks for newest first, so the first user element is the wanted one. The fake answers
// with more than was asked for: msg_0 is passed over for its type, msg_a is taken and msg_b is not
// reached.
TEST_F(Fork, PrefixedTakesTheFirstUserElement) {
  EXPECT_EQ(fork_with("prefixed", R"({
    "GET /api/session/ses_a/message?type=user&order=desc&limit=1": [200, "{\"data\":[{\"type\":\"assistant\",\"id\":\"msg_0\"},{\"type\":\"user\",\"id\":\"msg_a\"},{\"type\":\"user\",\"id\":\"msg_b\"}]}"],
    "POST /api/session/ses_a/fork": [200, "{\"data\":{\"id\":\"ses_x\"}}"]})"),
            "ses_x");
  EXPECT_TRUE(requests.back().ends_with("\r\n\r\n{\"before\":\"msg_a\"}"));
}

// In the second case the last user message has a number as its id. The search does not fall back
// to msg_1, which would fork at the wrong point, but reports that there is no message. A fork
// answered with 200 still fails when the id lacks its prefix.
TEST_F(Fork, FailuresNameTheirStep) {
  struct Case {
    std::string overrides, outcome;
  } cases[] = {
      {R"({"GET /session/ses_a/message": [404, "{}"]})", "messages: 404"},
      {R"({"GET /session/ses_a/message": [200, "[{\"info\":{\"role\":\"user\",\"id\":\"msg_1\"}},{\"info\":{\"role\":\"user\",\"id\":7}}]"]})",
       "no message to go back to"},
      {R"({"GET /session/ses_a/message": [200, "[]"]})", "no message to go back to"},
      {R"({"GET /session/ses_a/message": [200, "{}"]})", "no message to go back to"},
      {R"({"GET /session/ses_a/message": [200, "[{\"info\":{\"role\":\"user\",\"id\":\"msg_1\"}}]"],
          "POST /session/ses_a/fork": [500, "{}"]})",
       "fork: 500"},
      {R"({"GET /session/ses_a/message": [200, "[{\"info\":{\"role\":\"user\",\"id\":\"msg_1\"}}]"],
          "POST /session/ses_a/fork": [200, "{\"id\":\"new\"}"]})",
       "fork: no id"},
  };
  for (const auto& c : cases) EXPECT_EQ(fork_with("plain", c.overrides), c.outcome) << c.overrides;
}

TEST_F(Fork, BadSessionsSendNothing) {
  for (std::string session : {"ses_" + std::string(61, 'a'), std::string("ses"), std::string("ses_a-b"), std::string("msg_a")}) {
    EXPECT_EQ(fork_with("plain", "{}", session), "bad session");
    // The server has been started by now and may have been sent other requests, so the check looks
    // for session paths instead of an empty list.
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](auto& r) { return r.find("/session/") != std::string::npos; }));
  }
}

// The command's look-up: runs of other windows and runs without a server.
class ForkCommand : public ::testing::Test {
 protected:
  // The run table is guarded by `runs_mutex`. The input sender and the child are empty fillers, as
  // these tests depend only on the label and the fork entry.
  void add_run(std::uint64_t id, const std::string& label, std::optional<OpenCodeFork> fork) {
    std::lock_guard lock(agents.runs_mutex);
    agents.runs.emplace(id, agent::Run{InputSender(std::make_shared<InputSender::State>()), label, std::move(fork), 0,
                                std::make_shared<SharedChild>(0)});
  }
  std::string fork(std::uint64_t run, const std::string& label = "main") {
    auto out = opencode_fork(agents, label, run, "ses_a", ctx);
    return out ? *out : out.error();
  }

  Agents agents;
  FakeTools fake;
  ToolContext ctx = testing::fake_context(fake);
};

TEST_F(ForkCommand, FindsTheRunsServer) {
  add_run(1, "win-1", ExtraServer{fake.root(), true});
  add_run(2, "main", std::nullopt);
  add_run(3, "main", ExtraServer{fake.root(), true});
  // An unknown run and a run of another window get the same answer. Run 3 passes the look-up and
  // fails only because no fake opencode has been set up yet.
  EXPECT_EQ(fork(9), "not running");
  EXPECT_EQ(fork(1), "not running");
  EXPECT_EQ(fork(2), "no server");
  EXPECT_EQ(fork(3), "opencode-not-found");

  FakeOpenCode opencode(fake, "plain");
  opencode.set("override.json", R"({"GET /session/ses_a/message": [200, "[{\"info\":{\"role\":\"user\",\"id\":\"msg_1\"}}]"],
    "POST /session/ses_a/fork": [200, "{\"id\":\"ses_b\"}"]})");
  EXPECT_EQ(fork(3), "ses_b");
  auto started = opencode.lines("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["cwd"], fake.root());
  // The `true` in run 3's ExtraServer arrives at the started process as both of these values.
  EXPECT_EQ(started[0]["ignore"], base::Json({"1", "1"}));
  EXPECT_FALSE(testing::alive(started[0]["pid"].get<long>()));  // ended with the command

  // A run's own server is used as it is.
  auto own = opencode_serve(std::nullopt, false, testing::fake_context(fake));
  ASSERT_TRUE(own);
  add_run(4, "main", OwnServer{own->password(), own->port()});
  EXPECT_EQ(fork(4), "ses_b");
  // One start came from fork(3) and one from the opencode_serve call above; fork(4) added none.
  EXPECT_EQ(opencode.lines("started").size(), 2u);
}

TEST_F(ForkCommand, OwnServerThatListensLateIsWaitedFor) {
  FakeOpenCode opencode(fake, "plain");
  opencode.set("bind_delay", "5");
  opencode.set("override.json", R"({"GET /session/ses_a/message": [200, "[{\"info\":{\"role\":\"user\",\"id\":\"msg_1\"}}]"],
    "POST /session/ses_a/fork": [200, "{\"id\":\"ses_late\"}"]})");
  std::uint16_t port = 0;
  {
    // Binding port 0 lets the system pick a free port. The listener closes at the end of this
    // block, since the child could not bind the port while it is held.
    auto listener = base::listen_loopback(0);
    ASSERT_TRUE(listener);
    port = listener->port;
  }
  base::ChildSpec cmd;
  // Started by hand because the test must know the port and password beforehand: both have to
  // match the OwnServer entry added below.
  cmd.program = fake.bin() + "/opencode";
  cmd.argv = {cmd.program, "serve", "--port", std::to_string(port)};
  cmd.env = std::vector<std::string>{"OPENCODE_SERVER_PASSWORD=late-pw"};
  cmd.out = base::Stdio::Null;
  auto child = base::spawn(cmd);
  ASSERT_TRUE(child);
  add_run(6, "main", OwnServer{"late-pw", port});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fork(6), "ses_late");
  // The lower bound shows that the command really waited for the delayed bind and did not reach a
  // server that was already up.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 4s);
  ::kill(child->pid, SIGKILL);
  (void)base::wait_child(child->pid);
}

TEST_F(ForkCommand, OwnServerThatNeverListensGivesTheConnectError) {
  auto listener = base::listen_loopback(0);
  ASSERT_TRUE(listener);
  std::uint16_t port = listener->port;
  // Closing the socket leaves a port number on which nobody listens, so connecting is refused at
  // once and the time measured below is the command's own waiting.
  listener->fd.reset();
  add_run(5, "main", OwnServer{"pw", port});
  ctx.opencode.port_wait = 1s;  // given up once more than one whole second has passed
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fork(5), "Connection refused (os error 111)");
  auto took = std::chrono::steady_clock::now() - start;
  // With a limit of 1, an elapsed count of one whole second is not yet more than the limit. Trying
  // ends when the count reaches two, hence at least 2 s.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
}

}  // namespace
}  // namespace lunso::agent
