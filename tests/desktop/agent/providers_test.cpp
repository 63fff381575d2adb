/*
 * Checks the state reported for each of the four providers by laying shell scripts and credential
 * files in a temporary folder and comparing the resulting JSON. A tool context ties this together:
 * it looks for tools only in that folder, reads variables from a map the test can change, and lets
 * a test shorten the time limits. Tests first lay out tools, files and variables, then ask for the
 * statuses, which probes everything again, so one test can go through several states. The last
 * test skips the processes and hands text straight to the parsers.
 */
#include "desktop/agent/providers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "desktop/agent/opencode_test_support.h"
#include "support/log_capture.h"
#include "support/process_memory.h"

namespace lunso::agent {
namespace {

using base::Json;
using testing::FakeOpenCode;
using testing::FakeTools;
using testing::write_file;

// Comparing the dumped array as text also checks the order of the records and which optional keys
// are left out.
Json all_json(const std::vector<ProviderStatus>& statuses) {
  Json out = Json::array();
  for (const auto& s : statuses) out.push_back(to_json(s));
  return out;
}

// The fake folder as the whole agent PATH, a home of its own, and `dsh` installed beside it
// when asked.
class Providers : public ::testing::Test {
 protected:
  // Tests go on changing `vars` after this and expect the context to see it, as with
  // "XDG_DATA_HOME" below.
  Providers() {
    ctx = testing::fake_context(fake);
    vars["HOME"] = fake.path("home");
    ctx.env = testing::env_of(vars);
  }
  // Installs a `node` that prints `version` when asked for it and `check_line` on any other call,
  // which is how a test picks the outcome of the key check. The tool's bin.js can be empty because
  // this `node` never runs it. A second call replaces both answers.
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
  // Probes all four providers even though one record is wanted, so the other tools a test has
  // installed run too. An unknown id gives null, which fails the comparison.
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

// With no tool the sign-in state is null, meaning unknown, and not false.
TEST_F(Providers, NoToolsGivesFourEmptyRecords) {
  EXPECT_EQ(base::dump_json(all_json(provider_statuses(ctx))),
            R"([{"id":"claude","installed":false,"signedIn":null},{"id":"codex","installed":false,"signedIn":null},)"
            R"({"id":"deepseek","installed":false,"signedIn":null},{"id":"opencode","installed":false,"signedIn":null}])");
}

TEST_F(Providers, StatusCommandsAndTheCredentialsFile) {
  // The printed answer decides for claude: exit status 3 does not undo "loggedIn":true. For codex
  // the exit status alone decides, 1 for signed out and 0 for signed in.
  fake.tool("claude", "echo '{\"loggedIn\":true}'; exit 3");
  fake.tool("codex", "exit 1");
  fake.tool("opencode", "echo 1.9.0");
  deepseek("v24.10.0", "");
  EXPECT_EQ(base::dump_json(all_json(provider_statuses(ctx))),
            R"([{"id":"claude","installed":true,"signedIn":true},{"id":"codex","installed":true,"signedIn":false},)"
            R"({"id":"deepseek","installed":true,"signedIn":false,"nodeVersion":"24.10.0"},)"
            R"({"id":"opencode","installed":true,"signedIn":false,"credentials":0}])");

  // A "loggedIn" that is not a boolean leaves the state unknown, even with exit status 0.
  fake.tool("claude", "echo '{\"loggedIn\":\"yes\"}'");
  fake.tool("codex", "exit 0");
  testing::make_dir(fake.path("home/.local/share/opencode"));
  write_file(fake.path("home/.local/share/opencode/auth.json"), R"({"b":{},"a":{}})");
  auto all = all_json(provider_statuses(ctx));
  EXPECT_EQ(all[0]["signedIn"], nullptr);
  EXPECT_EQ(all[1]["signedIn"], true);
  EXPECT_EQ(all[3]["credentials"], 2);
  // The names come back sorted, although the file lists "b" first.
  EXPECT_EQ(opencode_signins(ctx), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Providers, DeepSeekNodeAndKeyStates) {
  // Node 20.1.0 is too old, so the tool counts as not installed even though its files are there
  // and the key check would answer "200 true".
  deepseek("v20.1.0", "200 true");
  EXPECT_EQ(base::dump_json(record("deepseek")),
            R"({"id":"deepseek","installed":false,"signedIn":null,"oldNode":true,"nodeVersion":"20.1.0"})");

  // Only 401 makes a stored key count as signed out. With 402 the user is signed in but has no
  // balance, and a check that fails for another reason reports no key problem at all.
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
  // No auth.json exists here, so the count of 2 can only come from the server, which is asked for
  // version 2.3.1 where 1.9.0 has its file read.
  FakeOpenCode opencode(fake, "prefixed", "2.3.1");
  opencode.set("creds.json", R"(["x","y"])");
  EXPECT_EQ(base::dump_json(record("opencode")), R"({"id":"opencode","installed":true,"signedIn":true,"credentials":2})");
  // A failed request gives an unknown state without a count, not zero credentials.
  opencode.set("override.json", R"({"GET /api/credential": [500, "{}"]})");
  EXPECT_EQ(base::dump_json(record("opencode")), R"({"id":"opencode","installed":true,"signedIn":null})");
}

// Status commands past their limit (1 s here) and a server that never starts, or answers a byte
// at a time, leave the state unknown within the limits.
TEST_F(Providers, SlowProbesGiveUnknownStates) {
  using namespace std::chrono_literals;
  fake.tool("codex", "exec /bin/sleep 3");
  ctx.run_status = [](base::ChildSpec cmd) { return run_status(std::move(cmd), 1s); };
  // Ten attempts 100 ms apart give the server about one second to start.
  ctx.opencode.serve_attempts = 10;
  ctx.opencode.serve_pause = 100ms;
  // Seconds before the server listens, and between the bytes of its replies.
  for (auto [delay, pace] : {std::pair{"1000", "0"}, std::pair{"0", "0.2"}}) {
    SCOPED_TRACE(std::string("bind_delay ") + delay + ", trickle " + pace);
    FakeOpenCode opencode(fake, "prefixed", "2.0.0");
    // Both values are written on each turn because the state folder outlives the turn: the second
    // one must undo the delay of 1000.
    opencode.set("bind_delay", delay);
    opencode.set("trickle", pace);
    auto start = std::chrono::steady_clock::now();
    auto all = all_json(provider_statuses(ctx));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_EQ(base::dump_json(all[1]), R"({"id":"codex","installed":true,"signedIn":null})");
    EXPECT_EQ(base::dump_json(all[3]), R"({"id":"opencode","installed":true,"signedIn":null})");
  }
}

// A status command that writes without end is ended at the output bound, one that hangs silently
// at the limit (1 s here): the answer comes within the limit, memory stays flat, and no process or
// thread of either probe is left once it has come.
TEST_F(Providers, EndlessOrSilentStatusCommandsLeaveNothingBehind) {
  using namespace std::chrono_literals;
  const std::string pids_file = fake.path("pids");
  fake.tool("claude", "echo $$ >> '" + pids_file + "'; exec /bin/cat /dev/zero");
  // The escaped `$$` is expanded by the inner shell, which writes its own pid and then becomes the
  // sleep. Ending only the outer shell would leave that grandchild running.
  fake.tool("codex", "echo $$ >> '" + pids_file + "'; /bin/sh -c \"echo \\$\\$ >> '" + pids_file +
                         "'; exec /bin/sleep 1000\" & wait");
  ctx.run_status = [](base::ChildSpec cmd) { return run_status(std::move(cmd), 1s); };
  const bool reset = test_support::reset_memory_peak();
  const std::size_t peak = test_support::memory_bytes("VmHWM");
  const std::size_t threads = testing::thread_count();
  const auto start = std::chrono::steady_clock::now();
  auto all = all_json(provider_statuses(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Without a reset the peak may date from an earlier test and hide the growth, so memory is
  // checked only after a successful one.
  if (reset) {
    EXPECT_LT(test_support::memory_bytes("VmHWM") - peak, 32u << 20);
  }
  EXPECT_EQ(testing::thread_count(), threads);
  EXPECT_EQ(base::dump_json(all[0]), R"({"id":"claude","installed":true,"signedIn":null})");
  EXPECT_EQ(base::dump_json(all[1]), R"({"id":"codex","installed":true,"signedIn":null})");
  std::istringstream pids(testing::read_file(pids_file).value_or(""));
  int count = 0;
  for (long pid; pids >> pid; ++count) EXPECT_TRUE(testing::gone_within(pid, 1s)) << pid;
  // Two pids from codex and one from claude, whose `exec` keeps the shell's pid. Without this
  // count an empty file would let the loop above pass unnoticed.
  EXPECT_EQ(count, 3);
}

// opencode's credentials file is read where opencode writes it, and one far larger than such a
// file is left out at once with one log record; the DeepSeek row says "not installed" when its
// tool is missing, whatever its node's version.
TEST_F(Providers, OpenCodeCredentialsFileAndTheMissingDeepSeekTool) {
  fake.tool("opencode", "echo 1.9.0");
  testing::make_dir(fake.path("home/.local/share/opencode"));
  write_file(fake.path("home/.local/share/opencode/auth.json"), R"({"h":{}})");
  testing::make_dir(fake.path("data/opencode"));
  write_file(fake.path("data/opencode/auth.json"), R"({"b":{},"a":{}})");
  // The two files hold different names, so the answer shows which was read: "XDG_DATA_HOME" goes
  // before the home folder, and an empty value counts as unset.
  vars["XDG_DATA_HOME"] = fake.path("data");
  EXPECT_EQ(base::dump_json(record("opencode")), R"({"id":"opencode","installed":true,"signedIn":true,"credentials":2})");
  EXPECT_EQ(opencode_signins(ctx), (std::vector<std::string>{"a", "b"}));
  vars["XDG_DATA_HOME"] = "";
  EXPECT_EQ(opencode_signins(ctx), (std::vector<std::string>{"h"}));

  // 92 MB, as a file of mostly holes: a valid start, then zeros.
  {
    // The inner block closes the stream, so its bytes are in the file before `truncate` extends
    // it.
    std::ofstream big(fake.path("data/opencode/auth.json"), std::ios::trunc);
    big << R"({"a":{},)";
  }
  ASSERT_EQ(::truncate(fake.path("data/opencode/auth.json").c_str(), 92'500'000), 0);
  vars["XDG_DATA_HOME"] = fake.path("data");
  test_support::LogCapture log;
  const bool reset = test_support::reset_memory_peak();
  const std::size_t peak = test_support::memory_bytes("VmHWM");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(base::dump_json(record("opencode")), R"({"id":"opencode","installed":true,"signedIn":false,"credentials":0})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  if (reset) {
    // A growth below 16 MiB shows that the 92 MB were not read into memory.
    EXPECT_LT(test_support::memory_bytes("VmHWM") - peak, 16u << 20);
  }
  EXPECT_EQ(log.warnings().size(), 1u);

  fake.tool("node", "echo v20.1.0");
  // The version is the same as in DeepSeekNodeAndKeyStates, but "oldNode" is absent: a newer node
  // would not help while the tool itself is missing.
  EXPECT_EQ(base::dump_json(record("deepseek")), R"({"id":"deepseek","installed":false,"signedIn":null,"nodeVersion":"20.1.0"})");
}

TEST(ProviderParsing, ClaudeStatusAndCredentialAnswers) {
  // White space around the object is accepted. The answers below are not JSON, not a boolean or
  // not an object, and give no value, which differs from false.
  EXPECT_EQ(claude_signed_in(" {\"loggedIn\":false}\n"), false);
  EXPECT_EQ(claude_signed_in("signed in"), std::nullopt);
  EXPECT_EQ(claude_signed_in("{\"loggedIn\":1}"), std::nullopt);
  EXPECT_EQ(claude_signed_in("[true]"), std::nullopt);

  // Entries whose "id" is missing or not a string are skipped and the rest keep their order. If
  // "data" is not an array, the whole answer is unknown instead of an empty list.
  EXPECT_EQ(credential_ids(R"({"data":[{"id":"a"},{"name":"b"},{"id":3},{"id":"c"}]})"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(credential_ids(R"({"data":{}})"), std::nullopt);
  EXPECT_EQ(credential_ids(R"([])"), std::nullopt);
  EXPECT_EQ(credential_ids("nope"), std::nullopt);
}

}  // namespace
}  // namespace lunso::agent
