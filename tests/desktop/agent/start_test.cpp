// "agent_start" through the command harness: an open workspace on a fixture tree, an MCP endpoint
// whose file slot the test fills, and fake tools that record their arguments, environment,
// working folder and process group.
#include "desktop/agent/start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/child_process.h"
#include "base/paths.h"
#include "desktop/agent/agent_test_support.h"
#include "desktop/agent/agent_commands.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/vault/vault_state.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::make_dir;
using testing::read_file;
using testing::wait_for_file;
using testing::write_file;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Empty lines are kept, and a final newline adds none: "a\n\nb\n" gives "a", "" and "b", with `at`
// going 0, 2, 3, 5. A recorded argument that holds a newline would come back as two.
Strings lines_of(const std::string& text) {
  Strings out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Builds a home and a workspace folder under the fake tools' root and hands the app its agents,
// vault and relay. The fixture keeps its own pointers to these, so a test can change the workspace
// or endpoint between two calls and look into the runs afterwards. A test goes through `start`,
// then `recorded_args`, then the other records.
class Start : public ::testing::Test {
 protected:
  Start() : harness([this](dispatch::Dispatcher& d) { register_commands(d, ctx); }) {
    make_dir(home());
    make_dir(ws());
    make_dir(fake.path("empty"));
    vault::VaultConfig config;
    config.sources_root = fake.root();
    config.wiki_root = fake.path("wiki");
    // The workspace is a name below `sources_root`, so "ws" opens the folder that `ws()` returns.
    config.workspace = "ws";
    vault = std::make_shared<vault::VaultState>(fake.path("desktop.json"), config);
    // Just the path is needed: it is handed on to the tool, and no test here creates the file.
    relay->endpoint = fake.path("data/mcp-endpoint.json");
    harness.app().state().manage(agents);
    harness.app().state().manage(vault);
    harness.app().state().manage(relay);
  }

  ~Start() override {
    // A recording tool sits in `read` until its input ends, so the runs are killed before their
    // output threads are waited for.
    agents->kill_all();
    agents->wait_output_threads();
  }

  // Static because it runs while the members are still being initialised. The lambdas hold copies
  // of the paths and not a reference to `fake`.
  static ToolContext make_ctx(const testing::FakeTools& fake) {
    ToolContext c;
    c.agent_path = [bin = fake.bin()](bool) { return bin; };
    c.node_version_bins = [] { return Strings{}; };
    // HOME points into the fixture and USERPROFILE is hidden, so the home folder of the machine is
    // not used; other names come from the real environment.
    c.env = [home = fake.path("home")](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "USERPROFILE") return std::nullopt;
      return os::unix_path::process_env(name);
    };
    return c;
  }

  std::string home() const { return fake.path("home"); }
  std::string ws() const { return fake.path("ws"); }
  std::string rec(const std::string& name) const { return fake.path("rec/" + name); }

  // A fake tool that records what it was given, says "ready" and waits for its input to end.
  std::string recording_tool(const std::string& name, const std::string& version = "") {
    make_dir(fake.path("rec"));
    std::string r = fake.path("rec");
    // A version query exits before anything is recorded. Fields 1 and 5 of /proc/PID/stat are the
    // pid and the group id. "group" is written last, so once it exists the other three files are
    // complete. Commands carry full paths because PATH holds the fake tools alone.
    std::string body =
        "if [ \"$1\" = --version ]; then echo '" + version + "'; exit 0; fi\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + r + "/argv\n"
        "/usr/bin/env > " + r + "/env\n"
        "/bin/pwd -P > " + r + "/cwd\n"
        "set -- $(/bin/cat /proc/$$/stat)\n"
        "echo \"$1 $5\" > " + r + "/group\n"
        "echo ready\n"
        "read x\n";
    return fake.tool(name, body);
  }

  // The answer's run id, or the rejection as text.
  std::string start(Json opts, const std::string& label = "main") {
    auto reply = harness.call("agent_start", Json{{"opts", std::move(opts)}}, {}, label);
    if (auto text = dispatch::rejection_of(reply)) return *text;
    // The id is dumped as JSON, so id 0 gives "run 0", which one comparison can tell from any
    // rejection text used here.
    return "run " + std::get<Json>(reply).dump();
  }

  // Waits for the recording tool's files; its argv after the program.
  Strings recorded_args() {
    EXPECT_NE(wait_for_file(rec("group")), "");
    auto text = read_file(rec("argv"));
    // Removing the marker makes the next call wait for the next start and not return the old
    // records.
    std::filesystem::remove(rec("group"));
    return lines_of(text.value_or(""));
  }
  // Does not wait, so call it after `recorded_args`. The "=" in the match keeps PATH from matching
  // a longer name that begins the same way.
  std::optional<std::string> recorded_env(const std::string& name) {
    for (const auto& line : lines_of(read_file(rec("env")).value_or(""))) {
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    }
    return std::nullopt;
  }

  // The order matters: `ctx` is built from `fake`, `harness` uses `ctx` through its lambda, and
  // `log` needs the app inside `harness`.
  testing::FakeTools fake;
  ToolContext ctx = make_ctx(fake);
  std::shared_ptr<Agents> agents = std::make_shared<Agents>();
  std::shared_ptr<vault::VaultState> vault;
  std::shared_ptr<mcp::Relay> relay = std::make_shared<mcp::Relay>();
  dispatch::Harness harness;
  dispatch::EventLog log{harness.app()};
};

// The least that gets a start without a provider past the option checks; no provider means claude.
const Json kClaude = {{"permissionMode", "auto"}};

// Pins the order of the checks by sending requests with more than one fault and seeing which is
// named. The workspace comes first, then the folder question, the endpoint, the options and the
// search for the tool. Starting the process comes last.
TEST_F(Start, FailureOrder) {
  auto with = [](Json base, Json more) {
    // `base` is a copy, so `kClaude` stays as it is between the cases.
    base.update(more);
    return base;
  };
  auto close_workspace = [&] {
    // The lock ends with the lambda, so it is not held when `start` runs on this same thread.
    auto lock = vault->lock();
    vault->config.workspace.reset();
  };
  auto set_endpoint = [&](std::optional<std::string> path) {
    std::lock_guard lock(relay->endpoint_mutex);
    relay->endpoint = std::move(path);
  };

  close_workspace();
  // Even an unknown provider is not looked at while no workspace is open.
  EXPECT_EQ(start(Json{{"provider", "x"}}), "no workspace");
  EXPECT_EQ(start(Json::object()), "no workspace");
  {
    auto lock = vault->lock();
    vault->config.workspace = "ws";
  }
  write_file(ws() + "/.mcp.json", "{}");
  set_endpoint(std::nullopt);
  // The folder holds an entry and the endpoint is unset. Provider "x" has no entries to ask about
  // and reaches the endpoint check, while claude is stopped by the folder question first.
  EXPECT_EQ(start(Json{{"provider", "x"}}), "not started");
  EXPECT_EQ(start(Json::object()), "folder-config:{\"found\":[\".mcp.json\"],\"path\":\"" + ws() + "\"}");
  fs::remove(ws() + "/.mcp.json");
  EXPECT_EQ(start(Json::object()), "not started");
  set_endpoint(fake.path("data/mcp-endpoint.json"));

  // Nothing on the tools' PATH.
  EXPECT_EQ(start(Json::object()), "bad permission mode");
  // The same request without a permission mode gets as far as the search for the tool when the
  // provider is codex.
  EXPECT_EQ(start(Json{{"provider", "codex"}}), "codex-not-found");
  // Model and effort are both wrong, and the model is the one reported.
  EXPECT_EQ(start(with(kClaude, {{"model", "-x"}, {"effort", "Medium"}})), "bad model");
  EXPECT_EQ(start(with(kClaude, {{"effort", "Medium"}})), "bad effort");
  EXPECT_EQ(start(with(kClaude, {{"resumeAt", "ab"}})), "bad resume point");
  EXPECT_EQ(start(with(kClaude, {{"resume", "ab_"}})), "bad session id");
  // The option faults above were named although no claude is installed; with valid options the
  // search is reached and fails.
  EXPECT_EQ(start(kClaude), "claude-not-found");
  EXPECT_EQ(start(Json{{"provider", "opencode"}}), "opencode-not-found");
  EXPECT_EQ(start(Json{{"provider", "deepseek"}}), "dsh-not-found");
  // Provider names are matched by case.
  EXPECT_EQ(start(Json{{"provider", "Claude"}}), "bad provider");

  // Found, but the start fails: a NUL in the system prompt, a missing working folder.
  recording_tool("claude");
  EXPECT_EQ(start(with(kClaude, {{"systemPrompt", std::string("a\0b", 3)}})), "Invalid argument (os error 22)");
  {
    auto lock = vault->lock();
    // No folder of this name exists under the root, so the process cannot enter its working
    // folder.
    vault->config.workspace = "gone";
  }
  EXPECT_EQ(start(kClaude), "No such file or directory (os error 2)");
  // A failed start must not use up an id or leave a run behind; the other tests count on the first
  // id being 0.
  EXPECT_EQ(agents->next_id.load(), 0u);
  std::lock_guard lock(agents->runs_mutex);
  EXPECT_TRUE(agents->runs.empty());
}

TEST_F(Start, ArgumentErrorsAreFramed) {
  EXPECT_EQ(start(Json::array({5})), "invalid args `opts` for command `agent_start`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(start(Json{{"folderConfig", {{"path", "/w"}}}}),
            "invalid args `opts` for command `agent_start`: missing field `choice`");
  // Calls the harness directly because `start` always adds the `opts` key.
  EXPECT_EQ(dispatch::rejection_of(harness.call("agent_start", Json::object())),
            "invalid args `opts` for command `agent_start`: command agent_start missing required key opts");
}

// The tree is r (with .git), then r/a as home, then r/a/ws. The search climbs from the workspace
// to the repository root. Entries in the workspace are reported relative to it, those further up
// with their full path.
TEST(FolderConfig, EntriesFoundPerProvider) {
  testing::TempDir tmp;
  const std::string r = tmp / "r";  // repository root
  const std::string ws = r + "/a/ws";
  const std::string home = r + "/a";
  make_dir(r + "/.git");
  make_dir(ws);
  // Above the root: never looked at.
  make_dir(tmp / ".claude");
  write_file(tmp / ".claude/settings.json", "{}");
  // The home folder's own entries are left out.
  make_dir(home + "/.claude/hooks");
  write_file(home + "/.mcp.json", "{}");
  make_dir(r + "/.claude/hooks");
  // Empty files and folders are enough here, since the search goes by existence and not by
  // content.
  write_file(r + "/opencode.jsonc", "");
  make_dir(r + "/.codex");
  write_file(r + "/.codex/hooks.json", "");
  make_dir(ws + "/.claude");
  write_file(ws + "/.claude/settings.local.json", "{}");
  fs::create_symlink(ws + "/nowhere", ws + "/.mcp.json");  // dangling: not found
  make_dir(ws + "/.opencode");
  write_file(ws + "/.codex", "");  // a file: ".codex/config.toml" cannot exist under it

  // The nearest folder comes first. The empty home hooks folder and its .mcp.json would stand
  // between these two if home were not left out.
  EXPECT_EQ(folder_config_found("claude", ws, home), (Strings{".claude/settings.local.json", r + "/.claude/hooks"}));
  // A slash at the end of the workspace path changes nothing.
  EXPECT_EQ(folder_config_found("claude", ws + "/", home), (Strings{".claude/settings.local.json", r + "/.claude/hooks"}));
  EXPECT_EQ(folder_config_found("codex", ws, home), (Strings{r + "/.codex/hooks.json"}));
  EXPECT_EQ(folder_config_found("opencode", ws, home), (Strings{".opencode", r + "/opencode.jsonc"}));
  // Neither deepseek nor an unknown provider has entries to look for, so no question arises.
  EXPECT_EQ(folder_config_found("deepseek", ws, home), Strings{});
  EXPECT_EQ(folder_config_found("x", ws, home), Strings{});
  // Without the home folder left out, its entries count too.
  EXPECT_EQ(folder_config_found("claude", ws, std::nullopt),
            (Strings{".claude/settings.local.json", home + "/.claude/hooks", home + "/.mcp.json", r + "/.claude/hooks"}));
  // The home folder as the workspace outside any repository: nothing is checked.
  make_dir(tmp / "h");
  // This file would be found if the home folder were not recognised despite the slash at the end
  // of its path.
  write_file(tmp / "h/.mcp.json", "{}");
  EXPECT_EQ(folder_config_found("claude", tmp / "h", tmp / "h/"), Strings{});

  // The quote is escaped and the stray byte ff becomes U+FFFD, while the valid two-byte character
  // c3 a9 passes unchanged.
  EXPECT_EQ(folder_config_rejection({"a\"b", "/x/\xff"}, "/c\xc3\xa9\xff"),
            "folder-config:{\"found\":[\"a\\\"b\",\"/x/\xef\xbf\xbd\"],\"path\":\"/c\xc3\xa9\xef\xbf\xbd\"}");
}

TEST_F(Start, FolderChoiceThroughALinkedWorkspace) {
  const std::string real = fake.path("real");
  make_dir(real);
  write_file(real + "/.mcp.json", R"({"mcpServers":{"lunso-x":{}}})");
  // The fixture has already made this folder, and the link can take its place once it is removed.
  fs::remove(ws());
  fs::create_symlink(real, ws());
  recording_tool("claude");
  // The question names the link's target and not the link, so an answer has to name the target
  // too.
  const std::string rejection = "folder-config:{\"found\":[\".mcp.json\"],\"path\":\"" + real + "\"}";
  EXPECT_EQ(start(kClaude), rejection);
  // An answer about another folder is disregarded.
  EXPECT_EQ(start(Json{{"permissionMode", "auto"}, {"folderConfig", {{"path", ws()}, {"choice", "ignore"}}}}), rejection);

  // The slash at the end of the path does not stop the answer from matching the folder.
  EXPECT_EQ(start(Json{{"permissionMode", "auto"}, {"folderConfig", {{"path", real + "/"}, {"choice", "ignore"}}}}),
            "run 0");
  Strings args = recorded_args();
  ASSERT_GE(args.size(), 4u);
  // "ignore" limits the settings to the user's own. The server "lunso-x" from the folder's
  // .mcp.json joins the disallowed tools as "mcp__lunso-x".
  EXPECT_EQ(Strings(args.end() - 4, args.end()),
            (Strings{"--setting-sources", "user", "--disallowedTools", "mcp__claude_ai_Lunso,mcp__lunso-x"}));

  // The same answer in array form. "Ignore" with a capital is not the word "ignore", so the start
  // goes ahead without limiting the setting sources.
  EXPECT_EQ(start(Json{{"permissionMode", "auto"}, {"folderConfig", Json::array({real, "Ignore"})}}), "run 1");
  args = recorded_args();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--disallowedTools");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--setting-sources"), 0);
  // The child runs in the workspace (its folder is the link's target either way).
  EXPECT_EQ(read_file(rec("cwd")), real + "\n");
}

TEST_F(Start, ClaudeRunsInItsOwnGroupAndTalksToTheWindow) {
  const std::string claude = recording_tool("claude");
  ::unsetenv("MCP_TIMEOUT");
  EXPECT_EQ(start(Json{{"permissionMode", "acceptEdits"}, {"systemPrompt", "be brief"}, {"model", "default"}}, "win-1"),
            "run 0");
  Strings args = recorded_args();
  // Keys are in sorted order, as the JSON is dumped. The command is this test binary, being the
  // running program, and the window label comes after --panel.
  const std::string config = R"({"mcpServers":{"lunso":{"args":["--mcp",")" + fake.path("data/mcp-endpoint.json") +
                             R"(","--panel","win-1"],"command":")" + *base::canonicalize("/proc/self/exe") +
                             R"(","type":"stdio"}}})";
  // The model "default" adds no option of its own: there is no --model in the list.
  EXPECT_EQ(args, (Strings{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                           "--include-partial-messages", "--permission-prompts", "host", "--permission-prompt-tool",
                           "stdio", "--permission-mode", "acceptEdits", "--mcp-config", config, "--allowedTools",
                           "mcp__lunso", "--append-system-prompt", "be brief", "--disallowedTools",
                           "mcp__claude_ai_Lunso"}));
  // The variable was removed from the test's own environment above, so the value can come from
  // nowhere but the start.
  EXPECT_EQ(recorded_env("MCP_TIMEOUT"), "8000");
  EXPECT_EQ(recorded_env("PATH"), fake.bin());
  EXPECT_EQ(read_file(rec("cwd")), ws() + "\n");
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(agents->runs_mutex);
    // Checked before `at(0)`, which would throw for a missing run.
    ASSERT_EQ(agents->runs.count(0), 1u);
    EXPECT_EQ(agents->runs.at(0).label, "win-1");
    pid = agents->runs.at(0).pid;
  }
  // The child leads its own group, which lets a group kill reach it and what it starts without
  // touching the test.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  // The event arrives after the call has returned, so the app is run until the line shows up or 5
  // s have passed. The target must be the window that asked.
  EXPECT_TRUE(harness.app().run_until(
      [&] {
        for (const auto& e : log.events()) {
          if (e.name == "agent-line" && e.target == "win-1" && e.payload["line"] == "ready") return true;
        }
        return false;
      },
      5s));
  // Two quick starts get consecutive ids.
  EXPECT_EQ(start(kClaude), "run 1");
  EXPECT_EQ(start(kClaude), "run 2");
}

TEST_F(Start, OpenCodeByVersionCodexAndDeepSeek) {
  recording_tool("opencode", "1.4.2");
  EXPECT_EQ(start(Json{{"provider", "opencode"}}), "run 0");
  Strings args = recorded_args();
  ASSERT_EQ(args.size(), 5u);
  // The port is picked at run time, so it is left out here and compared with the run's own record
  // below.
  EXPECT_EQ(Strings(args.begin(), args.begin() + 4), (Strings{"acp", "--hostname", "127.0.0.1", "--port"}));
  {
    std::lock_guard lock(agents->runs_mutex);
    auto* own = std::get_if<OwnServer>(&*agents->runs.at(0).fork);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(args[4], std::to_string(own->port));
    // The password travels in the environment; the five arguments counted above leave no room for
    // it.
    EXPECT_EQ(recorded_env("OPENCODE_SERVER_PASSWORD"), own->password);
  }
  // Replaces the tool with one whose version text starts with its name. Major version 2 gets
  // neither port nor password and is recorded as an `ExtraServer`.
  recording_tool("opencode", "opencode 2.1.0");
  EXPECT_EQ(start(Json{{"provider", "opencode"}}), "run 1");
  EXPECT_EQ(recorded_args(), Strings{"acp"});
  // `recorded_args` has waited for the second start, so this reads the new environment and not the
  // one with the password.
  EXPECT_EQ(recorded_env("OPENCODE_SERVER_PASSWORD"), std::nullopt);
  {
    std::lock_guard lock(agents->runs_mutex);
    auto* extra = std::get_if<ExtraServer>(&*agents->runs.at(1).fork);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->dir, ws());
  }

  recording_tool("codex");
  EXPECT_EQ(start(Json{{"provider", "codex"}, {"permissionMode", 5}}),
            "invalid args `opts` for command `agent_start`: invalid type: integer `5`, expected a string");
  // Still id 2: the refused start before it took none.
  EXPECT_EQ(start(Json{{"provider", "codex"}}), "run 2");
  EXPECT_EQ(recorded_args().at(0), "app-server");

  // This provider is run through node with a script as first argument, so node is the tool that
  // records. `dsh` itself is there to be found, and its entry script lies in lib/node_modules
  // under the same root.
  recording_tool("node");
  fake.tool("dsh", "");
  const std::string entry = fake.path("lib/node_modules/@deepseek-ai/dsh/lib/bin.js");
  make_dir(*base::parent_path(entry));
  write_file(entry, "");
  write_file(ws() + "/.mcp.json", "{}");  // no question for this tool
  // The model "-x" is refused for claude but accepted here, and it does not appear among the
  // recorded arguments.
  EXPECT_EQ(start(Json{{"provider", "deepseek"}, {"model", "-x"}}), "run 3");
  EXPECT_EQ(recorded_args(), (Strings{entry, "--profile", "acp"}));
}

} // namespace
} // namespace lunso::agent
