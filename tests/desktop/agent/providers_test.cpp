#include "desktop/agent/providers.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/agent/opencode_test_support.h"

namespace lunso::agent {
namespace {

using base::Json;
using testing::FakeOpenCode;
using testing::FakeTools;
using testing::write_file;

Json all_json(const std::vector<ProviderStatus>& statuses) {
  Json out = Json::array();
  for (const auto& s : statuses) out.push_back(to_json(s));
  return out;
}

// The fake folder as the whole agent PATH, a home of its own, and `dsh` installed beside it
// when asked.
class Providers : public ::testing::Test {
 protected:
  Providers() {
    ctx = testing::fake_context(fake);
    vars["HOME"] = fake.path("home");
    ctx.env = testing::env_of(vars);
  }
  void deepseek(const std::string& version, const std::string& check_line) {
    write_file(fake.path("node_out"), check_line);
    fake.tool("node", "if [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n/bin/cat " + fake.path("node_out"));
    testing::make_dir(fake.path("lib/node_modules/@deepseek-ai/dsh/lib"));
    write_file(fake.path("lib/node_modules/@deepseek-ai/dsh/lib/bin.js"), "");
  }
  void stored_key(const std::string& key) {
    testing::make_dir(fake.path("home/.dsh"));
    write_file(fake.path("home/.dsh/.env"), "DEEPSEEK_API_KEY=" + key + "\n");
  }
  Json record(const std::string& id) {
    for (const auto& s : provider_statuses(ctx)) {
      if (s.id == id) return to_json(s);
    }
    return nullptr;
  }

  FakeTools fake;
  std::map<std::string, std::string> vars;
  ToolContext ctx;
};

TEST_F(Providers, NoToolsGivesFourEmptyRecords) {
  EXPECT_EQ(base::dump_json(all_json(provider_statuses(ctx))),
            R"([{"id":"claude","installed":false,"signedIn":null},{"id":"codex","installed":false,"signedIn":null},)"
            R"({"id":"deepseek","installed":false,"signedIn":null},{"id":"opencode","installed":false,"signedIn":null}])");
}

TEST_F(Providers, StatusCommandsAndTheCredentialsFile) {
  fake.tool("claude", "echo '{\"loggedIn\":true}'; exit 3");
  fake.tool("codex", "exit 1");
  fake.tool("opencode", "echo 1.9.0");
  deepseek("v24.10.0", "");
  EXPECT_EQ(base::dump_json(all_json(provider_statuses(ctx))),
            R"([{"id":"claude","installed":true,"signedIn":true},{"id":"codex","installed":true,"signedIn":false},)"
            R"({"id":"deepseek","installed":true,"signedIn":false,"nodeVersion":"24.10.0"},)"
            R"({"id":"opencode","installed":true,"signedIn":false,"credentials":0}])");

  fake.tool("claude", "echo '{\"loggedIn\":\"yes\"}'");
  fake.tool("codex", "exit 0");
  testing::make_dir(fake.path("home/.local/share/opencode"));
  write_file(fake.path("home/.local/share/opencode/auth.json"), R"({"b":{},"a":{}})");
  auto all = all_json(provider_statuses(ctx));
  EXPECT_EQ(all[0]["signedIn"], nullptr);
  EXPECT_EQ(all[1]["signedIn"], true);
  EXPECT_EQ(all[3]["credentials"], 2);
  EXPECT_EQ(opencode_signins(ctx), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Providers, DeepSeekNodeAndKeyStates) {
  deepseek("v20.1.0", "200 true");
  EXPECT_EQ(base::dump_json(record("deepseek")),
            R"({"id":"deepseek","installed":false,"signedIn":null,"oldNode":true,"nodeVersion":"20.1.0"})");

  struct Case {
    std::string key, line, json;
  } cases[] = {
      {"prov-bad-1", "401 -", R"({"id":"deepseek","installed":true,"signedIn":false,"keyProblem":"invalid","nodeVersion":"24.9.0"})"},
      {"prov-poor-2", "402 -", R"({"id":"deepseek","installed":true,"signedIn":true,"keyProblem":"noBalance","nodeVersion":"24.9.0"})"},
      {"prov-odd-3", "error -", R"({"id":"deepseek","installed":true,"signedIn":true,"nodeVersion":"24.9.0"})"},
  };
  for (const auto& c : cases) {
    deepseek("v24.9.0", c.line);
    stored_key(c.key);
    EXPECT_EQ(base::dump_json(record("deepseek")), c.json) << c.key;
  }
}

TEST_F(Providers, OpenCodeTwoCountsThroughAnExtraServer) {
  FakeOpenCode opencode(fake, "prefixed", "2.3.1");
  opencode.set("creds.json", R"(["x","y"])");
  EXPECT_EQ(base::dump_json(record("opencode")), R"({"id":"opencode","installed":true,"signedIn":true,"credentials":2})");
  opencode.set("override.json", R"({"GET /api/credential": [500, "{}"]})");
  EXPECT_EQ(base::dump_json(record("opencode")), R"({"id":"opencode","installed":true,"signedIn":null})");
}

// Status commands past their limit (1 s here) and a server that never starts, or answers a byte
// at a time, leave the state unknown within the limits.
TEST_F(Providers, SlowProbesGiveUnknownStates) {
  using namespace std::chrono_literals;
  fake.tool("codex", "exec /bin/sleep 3");
  ctx.run_status = [](base::ChildSpec cmd) { return run_status(std::move(cmd), 1s); };
  ctx.opencode.serve_attempts = 10;
  ctx.opencode.serve_pause = 100ms;
  // Seconds before the server listens, and between the bytes of its replies.
  for (auto [delay, pace] : {std::pair{"1000", "0"}, std::pair{"0", "0.2"}}) {
    SCOPED_TRACE(std::string("bind_delay ") + delay + ", trickle " + pace);
    FakeOpenCode opencode(fake, "prefixed", "2.0.0");
    opencode.set("bind_delay", delay);
    opencode.set("trickle", pace);
    auto start = std::chrono::steady_clock::now();
    auto all = all_json(provider_statuses(ctx));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_EQ(base::dump_json(all[1]), R"({"id":"codex","installed":true,"signedIn":null})");
    EXPECT_EQ(base::dump_json(all[3]), R"({"id":"opencode","installed":true,"signedIn":null})");
  }
}

TEST(ProviderParsing, ClaudeStatusAndCredentialAnswers) {
  EXPECT_EQ(claude_signed_in(" {\"loggedIn\":false}\n"), false);
  EXPECT_EQ(claude_signed_in("signed in"), std::nullopt);
  EXPECT_EQ(claude_signed_in("{\"loggedIn\":1}"), std::nullopt);
  EXPECT_EQ(claude_signed_in("[true]"), std::nullopt);

  EXPECT_EQ(credential_ids(R"({"data":[{"id":"a"},{"name":"b"},{"id":3},{"id":"c"}]})"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(credential_ids(R"({"data":{}})"), std::nullopt);
  EXPECT_EQ(credential_ids(R"([])"), std::nullopt);
  EXPECT_EQ(credential_ids("nope"), std::nullopt);
}

}  // namespace
}  // namespace lunso::agent
