/*
 * Tests how start options, project files and installed tools become the command line of each agent
 * provider. The option and folder checks are called directly. The `Servers` fixture writes the
 * user's `.claude.json` and the workspace's `.mcp.json` and compares the resulting tool prefixes,
 * while `Lines` fakes the tool search, the environment and the version answer and compares whole
 * argument lists. The groups are linked: the server prefixes end up in Claude's
 * `--disallowedTools`, and the project folders in Codex's `projects` option.
 */
#include "desktop/agent/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/child_process.h"
#include "base/log.h"
#include "base/paths.h"
#include "desktop/agent/agent_test_support.h"
#include "desktop/agent/password.h"

namespace lunso::agent {
namespace {

using testing::make_dir;
using testing::TempDir;
using testing::write_file;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::string_literals;

// kClaudeConfig below is the exact JSON text for this bridge, with its members in alphabetical
// order. The two must be changed together.
const mcp::BridgeLaunch kBridge{"/opt/lunso/lunso", {"--mcp", "/data/mcp-endpoint.json", "--panel", "main"}};
const std::string kClaudeConfig =
    R"({"mcpServers":{"lunso":{"args":["--mcp","/data/mcp-endpoint.json","--panel","main"],"command":"/opt/lunso/lunso","type":"stdio"}}})";

// Only the first failing check is reported, which the cases with two bad values show: mode "x"
// with model " " gives the mode's error, and model "-x" with effort "Medium" gives the model's. A
// resume point is refused without a session, even when it is well formed ("ab"). A model may not
// begin with "-", which would read as an option on the command line, and may have at most 80
// characters.
TEST(ClaudeOptions, FirstFailingCheck) {
  struct Case {
    StartOptions opts;
    std::optional<std::string> error;
  };
  // Starts from a valid mode, so a case fails only through what it changes itself.
  auto with = [](auto change) {
    StartOptions o;
    o.permissionMode = "auto";
    change(o);
    return o;
  };
  // The longest session id has 64 characters. The mixed-case id below has 23 + 41 = 64 and passes;
  // this one with one more "a" has 65 and fails.
  const std::string hex64(64, 'a');
  const Case cases[] = {
      {with([](auto&) {}), std::nullopt},
      {with([](auto& o) { o.permissionMode = "acceptEdits"; }), std::nullopt},
      {with([](auto& o) { o.permissionMode = "manual"; }), std::nullopt},
      {with([](auto& o) { o.permissionMode = ""; }), "bad permission mode"},
      {with([](auto& o) { o.permissionMode = "Auto"; }), "bad permission mode"},
      {with([](auto& o) { o.permissionMode = "x"; o.model = " "; }), "bad permission mode"},
      {with([&](auto& o) { o.resume = "0123456789abcdefABCDEF-" + std::string(41, 'f'); }), std::nullopt},
      {with([&](auto& o) { o.resume = hex64 + "a"; }), "bad session id"},
      {with([](auto& o) { o.resume = "ab_c"; }), "bad session id"},
      {with([](auto& o) { o.resume = "g"; }), "bad session id"},
      {with([](auto& o) { o.resume = ""; }), "bad session id"},
      {with([](auto& o) { o.resumeAt = "ab"; }), "bad resume point"},
      {with([](auto& o) { o.resume = "ab"; o.resumeAt = "x"; }), "bad resume point"},
      {with([](auto& o) { o.resume = "ab"; o.resumeAt = "CD-1"; }), std::nullopt},
      {with([](auto& o) { o.model = std::string(80, 'm'); }), std::nullopt},
      {with([](auto& o) { o.model = std::string(81, 'm'); }), "bad model"},
      {with([](auto& o) { o.model = "-x"; }), "bad model"},
      {with([](auto& o) { o.model = "a b"; }), "bad model"},
      {with([](auto& o) { o.model = ""; }), "bad model"},
      {with([](auto& o) { o.model = "caf\xc3\xa9"; }), "bad model"},
      {with([](auto& o) { o.model = "[1m]:x.y_z"; }), std::nullopt},
      {with([](auto& o) { o.model = ".x"; o.effort = "max"; }), std::nullopt},
      {with([](auto& o) { o.model = "-x"; o.effort = "Medium"; }), "bad model"},
      {with([](auto& o) { o.effort = "Medium"; }), "bad effort"},
      {with([](auto& o) { o.effort = "xhigh"; }), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_claude_options(c.opts), c.error) << c.opts.permissionMode;
}

// A tree with ".git" at several depths: /r/.git, /r/a/b (the workspace), /r/a/b/c/.git (below).
TEST(ProjectDirs, UpToTheFirstRepositoryRoot) {
  TempDir tmp;
  const std::string r = tmp / "r";
  make_dir(r + "/.git");
  make_dir(r + "/a/b/c/.git");
  make_dir(tmp / "plain/x");
  // The walk goes from the workspace upwards and stops at the first folder with a ".git", which is
  // included: b, a, then r.
  EXPECT_EQ(project_dirs(r + "/a/b", std::nullopt), (Strings{r + "/a/b", r + "/a", r}));
  // The workspace is itself a repository root, so the walk ends where it starts and /r/.git is not
  // reached.
  EXPECT_EQ(project_dirs(r + "/a/b/c", std::nullopt), (Strings{r + "/a/b/c"}));
  // Without a repository above it, only the workspace counts. This needs a temporary folder that
  // does not lie inside a repository itself.
  EXPECT_EQ(project_dirs(tmp / "plain/x", std::nullopt), (Strings{tmp / "plain/x"}));
  // The home folder drops out, a trailing "/" or not.
  EXPECT_EQ(project_dirs(r + "/a/b", r + "/a/"), (Strings{r + "/a/b", r}));
  // When the workspace is the home folder, nothing is left.
  EXPECT_EQ(project_dirs(tmp / "plain/x", tmp / "plain/x"), Strings{});
  // ".git" as a file counts; as a dangling link it does not.
  make_dir(tmp / "sub/w");
  // Git uses a ".git" file in worktrees and submodules, so the test for a root must not insist on
  // a folder.
  write_file(tmp / "sub/.git", "gitdir: x\n");
  EXPECT_EQ(project_dirs(tmp / "sub/w", std::nullopt), (Strings{tmp / "sub/w", tmp / "sub"}));
  make_dir(tmp / "dang/w");
  // The link's target does not exist, so the look-up has to follow the link instead of testing for
  // the link itself.
  fs::create_symlink(tmp / "nowhere", tmp / "dang/.git");
  EXPECT_EQ(project_dirs(tmp / "dang/w", std::nullopt), (Strings{tmp / "dang/w"}));

  // All folders go into one inline TOML table in a single `-c` value, nearest folder first.
  EXPECT_EQ(codex_untrusted(r + "/a"),
            (Strings{"-c", "projects={\"" + r + "/a\"={trust_level=\"untrusted\"},\"" + r + "\"={trust_level=\"untrusted\"}}"}));
  // All trailing slashes are dropped, not just one, so different spellings of a folder give the
  // same key.
  EXPECT_EQ(project_key("/w//"), "/w");
  EXPECT_EQ(project_key("/w"), "/w");
}

class Servers : public ::testing::Test {
 protected:
  Servers() {
    make_dir(home());
    make_dir(ws());
  }
  std::string home() const { return tmp / "home"; }
  // The blank in the name makes sure that the path works as a JSON key in the user's file exactly
  // as it is.
  std::string ws() const { return tmp / "w s"; }
  std::vector<std::string> list() const { return other_lunso_servers(home(), ws(), "lunso.app"); }
  TempDir tmp;
};

TEST_F(Servers, OwnServersFromEveryMap) {
  // This prefix stands first in the list even when neither file exists.
  EXPECT_EQ(list(), Strings{"mcp__claude_ai_Lunso"});
  // "zeta" is caught by the host in its arguments, in any letter case, and "LUNSO-notes" by its
  // name. The exact name "lunso" is left out: it is the name of the application's own bridge,
  // whose tools `--allowedTools` permits. Capital letters sort before small ones in byte order.
  write_file(ws() + "/.mcp.json", R"({"mcpServers":{
      "zeta":{"command":"node","args":["https://LUNSO.app/mcp"]},
      "lunso":{"command":"x"},
      "LUNSO-notes":{"command":"y"},
      "other":{"command":"z"}}})");
  EXPECT_EQ(list(), (Strings{"mcp__claude_ai_Lunso", "mcp__LUNSO-notes", "mcp__zeta"}));

  // Characters that cannot stand in a prefix become one "_" each: "LUNSO!" and "LUNSO?" both give
  // mcp__LUNSO_, listed once, and Λ gives a single underscore although it has two bytes. The
  // project key matches with a trailing slash but not in another letter case, so "lunso-case" is
  // absent.
  write_file(home() + "/.claude.json", R"({
      "projects":{
        ")" + ws() + R"(/":{"mcpServers":{"my lunso.v2":{}}},
        ")" + tmp / "W S" + R"(":{"mcpServers":{"lunso-case":{}}},
        ")" + ws() + R"(":{"mcpServers":"not a map"}},
      "mcpServers":{"Lunso":{},"LUNSO!":{},"LUNSO?":{},"ΛLUNSO":{}}})");
  // User servers first (names in byte order), then the project's, then the workspace's; the same
  // prefix only once; a non-object map adds nothing.
  EXPECT_EQ(list(), (Strings{"mcp__claude_ai_Lunso", "mcp__LUNSO_", "mcp__Lunso", "mcp___LUNSO", "mcp__my_lunso_v2",
                             "mcp__LUNSO-notes", "mcp__zeta"}));
}

TEST_F(Servers, UnreadableFilesAddNothing) {
  // The padding of 3 MiB lies outside the server maps. The file still counts, so its size alone
  // must not rule it out.
  const std::string big = "{\"mcpServers\":{\"lunso-big\":{}},\"pad\":\"" + std::string(3 << 20, 'x') + "\"}";
  const struct {
    std::string claude;
    std::string local;
    Strings expected;
  } cases[] = {
      {"not json", "{", {"mcp__claude_ai_Lunso"}},
      {R"({"mcpServers":[1]})", R"({"mcpServers":"lunso"})", {"mcp__claude_ai_Lunso"}},
      {R"({"projects":[{"mcpServers":{"lunso-x":{}}}]})", "[]", {"mcp__claude_ai_Lunso"}},
      {"{\"mcpServers\":{\"lunso-\xff\":{}}}", "", {"mcp__claude_ai_Lunso"}},
      {big, "", {"mcp__claude_ai_Lunso", "mcp__lunso-big"}},
  };
  // Both files are rewritten for each case, so nothing is carried over from the case before.
  for (const auto& c : cases) {
    write_file(home() + "/.claude.json", c.claude);
    write_file(ws() + "/.mcp.json", c.local);
    EXPECT_EQ(list(), c.expected) << c.claude.substr(0, 40);
  }
  // Without a home folder only the workspace's file is read.
  write_file(ws() + "/.mcp.json", R"({"mcpServers":{"lunso-w":{}}})");
  EXPECT_EQ(other_lunso_servers(std::nullopt, ws(), "lunso.app"), (Strings{"mcp__claude_ai_Lunso", "mcp__lunso-w"}));
}

// Only the server maps are taken from the user's file, but all of it must be JSON, and a member
// given twice counts with its last value.
TEST_F(Servers, UserFileReadForItsServerMapsOnly) {
  std::string escaped_ws;
  // JSON allows "/" to be written as "\/". The key is equal to the workspace only after decoding,
  // so comparing raw text would miss it.
  for (char c : ws()) escaped_ws += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::string project = "\"" + ws() + "\"";
  // With the enclosing object these 127 arrays make 128 levels, the deepest nesting accepted. The
  // next case adds one more array, 129 levels, and the whole file is refused.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // Another project's history of prompts, far longer than a piece of the read.
  const std::string history = [] {
    std::string items;
    // The growing numbers change the length of the items, so the escapes fall at varying positions
    // relative to the pieces in which the file is read.
    for (int i = 0; i < 3000; ++i) {
      items += R"({"text": "fix \"it\" café \u00e9 \ud83d\ude00\n)" + std::to_string(i) + "\"},\n      ";
    }
    // The array and the objects around it are left open. Each case that uses this text adds its
    // own last element and closes them, or fails to.
    return R"("/other":{"history":[)" + items;
  }();
  // An empty `expected` often follows a perfectly good server map: damage after it still discards
  // the file, so results may be used only once the whole text has been read. The case with a NUL
  // needs the `s` suffix, because a plain literal would end at that byte.
  const struct {
    const char* name;
    std::string claude;
    Strings expected;
  } cases[] = {
      {"indented, with a byte order mark", "\xEF\xBB\xBF{\n  \"mcpServers\": {\n    \"lunso-bom\": {}\n  }\n}\n",
       {"mcp__lunso-bom"}},
      {"map given twice", R"({"mcpServers":{"lunso-a":{}},"mcpServers":{"lunso-b":{}}})", {"mcp__lunso-b"}},
      {"escaped key", R"({"mcp\u0053ervers":{"lunso-e":{}}})", {"mcp__lunso-e"}},
      {"nested as deep as allowed", R"({"mcpServers":{"lunso-x":{}},"d":)" + deep + "}", {"mcp__lunso-x"}},
      {"nested too deep elsewhere", R"({"mcpServers":{"lunso-x":{}},"d":[)" + deep + "]}", {}},
      {"damaged after the map", R"({"mcpServers":{"lunso-x":{}},"projects":{"/a":[1,]}})", {}},
      {"number too large elsewhere", R"({"mcpServers":{"lunso-x":{}},"n":1e400})", {}},
      {"invalid UTF-8 elsewhere", "{\"mcpServers\":{\"lunso-x\":{}},\"h\":\"\xC0\xAF\"}", {}},
      {"NUL after the value", "{\"mcpServers\":{\"lunso-x\":{}}}\0"s, {}},
      {"a map that is not at the top", R"({"other":{"mcpServers":{"lunso-n":{}}}})", {}},
      {"top level not an object", R"([{"mcpServers":{"lunso-a":{}}}])", {}},
      {"projects not an object", R"({"projects":"x","mcpServers":{"lunso-t":{}}})", {"mcp__lunso-t"}},
      {"project entry not an object", R"({"projects":{)" + project + R"(:[{"mcpServers":{"lunso-q":{}}}]}})", {}},
      {"projects given twice, the last empty",
       R"({"projects":{)" + project + R"(:{"mcpServers":{"lunso-p1":{}}}},"projects":{}})", {}},
      {"projects given twice, the last with the project",
       R"({"projects":{},"projects":{)" + project + R"(:{"mcpServers":{"lunso-p2":{}}}}})", {"mcp__lunso-p2"}},
      {"project given twice, the last without servers",
       R"({"projects":{)" + project + R"(:{"mcpServers":{"lunso-p1":{}}},)" + project + R"(:{"x":1}}})", {}},
      {"project key with escapes", R"({"projects":{")" + escaped_ws + R"(":{"h":[1,2],"mcpServers":{"lunso-k":{}}}}})",
       {"mcp__lunso-k"}},
      {"server given twice, the last one ours", R"({"mcpServers":{"z":{"u":"x"},"z":{"u":"https://lunso.app"}}})",
       {"mcp__z"}},
      {"server given twice, the last one not ours", R"({"mcpServers":{"z":{"u":"https://lunso.app"},"z":{"u":"x"}}})",
       {}},
      {"a long history elsewhere", R"({"projects":{)" + history + R"("end"]}},"mcpServers":{"lunso-x":{}}})",
       {"mcp__lunso-x"}},
      {"a long history with a bad escape at its end",
       R"({"projects":{)" + history + R"("end\x"]}},"mcpServers":{"lunso-x":{}}})", {}},
      {"a long history with a lone surrogate at its end",
       R"({"projects":{)" + history + R"("\udc00"]}},"mcpServers":{"lunso-x":{}}})", {}},
      {"a long history cut short", R"({"projects":{)" + history + R"("end"]}},"mcpServers":{"lunso-x":{})", {}},
  };
  for (const auto& c : cases) {
    write_file(home() + "/.claude.json", c.claude);
    // The fixed first prefix is added here, so the cases list only what the user's file
    // contributes.
    Strings expected{"mcp__claude_ai_Lunso"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(list(), expected) << c.name;
  }
}

// What is taken out of the files is bounded (1 MiB together): a map past the bound is left out as
// unusable, with a log line, and the rest still counts.
TEST_F(Servers, ServerMapsPastTheBoundAreLeftOut) {
  std::vector<std::string> records;
  // The sink keeps a reference to the local `records`, so it has to be taken out again before the
  // test ends.
  base::log::set_sink([&](base::log::Level, std::string_view text) { records.emplace_back(text); });
  // The x's alone fill 1 MiB, so a map that holds this member is past the bound by itself.
  const std::string pad = "\"pad\":\"" + std::string(1 << 20, 'x') + "\"";
  const std::string project = "\"" + ws() + "\"";
  // Keys of the project that differ in their trailing slashes, 1.3 MB of them.
  const std::string many_names = [&] {
    std::string entries;
    // The names end in 1 to 1600 slashes, which adds up to 1600 * 1601 / 2 = 1,280,800 slashes.
    // They all stand for the same project, so the bound must also hold for names and not just for
    // maps.
    for (int i = 1; i <= 1600; ++i) entries += ",\"" + ws() + std::string(i, '/') + "\":{}";
    return entries;
  }();
  // A map past the bound takes only itself out: the other map of the file still counts, and so
  // does a short map that follows under the same name. The case just below the bound has a map of
  // 1,048,476 + 25 = 1,048,501 bytes against a limit of 1,048,576.
  const struct {
    const char* name;
    std::string claude;
    Strings expected;
  } cases[] = {
      {"top map too long", R"({"mcpServers":{"lunso-big":{)" + pad + R"(}},"projects":{)" + project +
                               R"(:{"mcpServers":{"lunso-p":{}}}}})",
       {"mcp__lunso-p", "mcp__lunso-w"}},
      {"project map too long", R"({"mcpServers":{"lunso-top":{}},"projects":{)" + project +
                                   R"(:{"mcpServers":{"lunso-big":{)" + pad + R"(}}}}})",
       {"mcp__lunso-top", "mcp__lunso-w"}},
      {"a long map given again, short", R"({"mcpServers":{"lunso-big":{)" + pad +
                                            R"(}},"mcpServers":{"lunso-short":{}}})",
       {"mcp__lunso-short", "mcp__lunso-w"}},
      {"just below the bound", R"({"mcpServers":{"lunso-near":{"pad":")" + std::string((1 << 20) - 100, 'x') + R"("}}})",
       {"mcp__lunso-near", "mcp__lunso-w"}},
      {"names that differ only in trailing slashes",
       R"({"projects":{)" + project + R"(:{"mcpServers":{"lunso-p":{}}})" + many_names + "}}",
       {"mcp__lunso-p", "mcp__lunso-w"}},
  };
  write_file(ws() + "/.mcp.json", R"({"mcpServers":{"lunso-w":{}}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of the previous case would otherwise satisfy the log check below.
    records.clear();
    write_file(home() + "/.claude.json", c.claude);
    Strings expected{"mcp__claude_ai_Lunso"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(list(), expected);
    const bool logged = std::any_of(records.begin(), records.end(), [](const std::string& r) {
      return r.find("[agent]") == 0 && r.find(".claude.json") != std::string::npos && r.find("1 MiB") != std::string::npos;
    });
    // The one case without a log line is recognised by its name, so renaming it in the table means
    // changing this text as well.
    EXPECT_EQ(logged, std::string(c.name) != "just below the bound");
  }
  base::log::set_sink({});
}

// Fake tools found on a fake agent PATH; version answers by program.
class Lines : public ::testing::Test {
 protected:
  Lines() {
    make_dir(ws);
    // The fake folder is the only place searched, and the flag of each search is kept so that a
    // test can check it.
    ctx.agent_path = [this](bool launch) {
      launches.push_back(launch);
      return fake.bin();
    };
    // No further Node folders are offered, so a Node installed on the machine cannot be found by
    // accident.
    ctx.node_version_bins = [] { return Strings{}; };
    ctx.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return fake.path("home");
      return std::nullopt;
    };
    // No program is run. Whichever one is asked gets the same successful answer with `version`,
    // and an unset `version` stands for a call that gave no answer.
    ctx.run_status = [this](base::ChildSpec cmd) -> StatusAnswer {
      if (!version) return std::nullopt;
      (void)cmd;
      return std::pair<bool, std::string>{true, *version};
    };
  }

  // Takes `opts` and `bridge` as they are at the time of the call, so a test changes them between
  // calls. A failure is recorded with its error text.
  LaunchLine line(const std::string& provider, bool ignore = false) {
    LaunchInput in{provider, opts, ws, ws, ignore, bridge};
    auto out = launch_line(in, ctx);
    EXPECT_TRUE(out.has_value()) << provider << ": " << (out ? "" : out.error());
    return out.value_or(LaunchLine{});
  }
  std::string error(const std::string& provider) {
    auto out = launch_line(LaunchInput{provider, opts, ws, ws, false, bridge}, ctx);
    return out ? "<started>" : out.error();
  }
  // The arguments after the program.
  static Strings args(const LaunchLine& l) { return Strings(l.command.argv.begin() + 1, l.command.argv.end()); }
  static std::optional<std::string> env(const LaunchLine& l, std::string_view name) {
    return base::env_value(*l.command.env, name);
  }
  // A variable given twice leaves it to the reader which value counts, so tests check the number
  // of entries as well as the value.
  static std::size_t env_count(const LaunchLine& l, std::string_view name) {
    return std::count_if(l.command.env->begin(), l.command.env->end(),
                         [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
  }

  testing::FakeTools fake;
  TempDir tmp;
  // Initialised from `tmp`, which therefore has to be declared before it.
  std::string ws = tmp / "ws";
  StartOptions opts;
  mcp::BridgeLaunch bridge = kBridge;
  std::optional<std::string> version;
  std::vector<bool> launches;
  ToolContext ctx;
};

TEST_F(Lines, Claude) {
  // No claude is installed here either, but the mode is reported: the options are checked before
  // the program is looked for.
  EXPECT_EQ(error("claude"), "bad permission mode");
  opts.permissionMode = "auto";
  EXPECT_EQ(error("claude"), "claude-not-found");
  std::string claude = fake.tool("claude", "");
  // The arguments shared by all Claude starts in this test. The optional ones follow in a fixed
  // order, and `--disallowedTools` comes last.
  const Strings head{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                     "--include-partial-messages", "--permission-prompts", "host", "--permission-prompt-tool", "stdio",
                     "--permission-mode", "auto", "--mcp-config", kClaudeConfig, "--allowedTools", "mcp__lunso",
                     "--append-system-prompt", ""};
  auto plus = [&](Strings tail) {
    Strings all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  ::unsetenv("MCP_TIMEOUT");
  LaunchLine l = line("claude");
  EXPECT_EQ(l.command.program, claude);
  EXPECT_EQ(args(l), plus({"--disallowedTools", "mcp__claude_ai_Lunso"}));
  // The variable was removed from the test's own environment above, so this is the default that
  // the launch adds.
  EXPECT_EQ(env(l, "MCP_TIMEOUT"), "8000");
  EXPECT_EQ(env(l, "PATH"), fake.bin());
  EXPECT_FALSE(l.fork.has_value());
  EXPECT_TRUE(std::all_of(launches.begin(), launches.end(), [](bool b) { return b; }));

  opts.resume = "ab";
  opts.resumeAt = "cd";
  // "default" is accepted as a model but adds no `--model` argument, unlike "m" further down.
  opts.model = "default";
  opts.effort = "low";
  write_file(ws + "/.mcp.json", R"({"mcpServers":{"lunso-two":{}}})");
  // Ignoring the project's configuration limits the settings to the user's, yet the workspace's
  // `.mcp.json` is still read for the list of blocked servers.
  EXPECT_EQ(args(line("claude", true)),
            plus({"--resume", "ab", "--resume-session-at", "cd", "--effort", "low", "--setting-sources", "user",
                  "--disallowedTools", "mcp__claude_ai_Lunso,mcp__lunso-two"}));
  opts.resumeAt.reset();
  opts.model = "m";
  opts.effort.reset();
  EXPECT_EQ(args(line("claude")), plus({"--resume", "ab", "--model", "m", "--disallowedTools",
                                        "mcp__claude_ai_Lunso,mcp__lunso-two"}));

  // A value the user set, even an empty one, stays as it is.
  for (const char* set : {"", "30000"}) {
    ::setenv("MCP_TIMEOUT", set, 1);
    l = line("claude");
    EXPECT_EQ(env(l, "MCP_TIMEOUT"), set);
    // Exactly one entry: the default must not be appended beside the user's value.
    EXPECT_EQ(env_count(l, "MCP_TIMEOUT"), 1u);
  }
  ::unsetenv("MCP_TIMEOUT");
}

TEST_F(Lines, BridgePathsAreEscapedInEveryConfiguration) {
  // The program path has a quote, a blank and a backslash. The argument has the byte 0xFF, which
  // is not valid UTF-8, followed by a proper é.
  bridge = {"/o\"p t\\lunso", {"--mcp", "/d/\xff\xc3\xa9.json", "--panel", "win-1"}};
  opts.permissionMode = "manual";
  fake.tool("claude", "");
  fake.tool("codex", "");
  fake.tool("opencode", "");
  version = "2.0.1";
  const std::string command = R"("/o\"p t\\lunso")";
  // The bad byte becomes U+FFFD (EF BF BD), while the é keeps its two bytes. JSON text has to be
  // valid UTF-8, so the raw byte cannot be passed through.
  const std::string list = "[\"--mcp\",\"/d/\xef\xbf\xbd\xc3\xa9.json\",\"--panel\",\"win-1\"]";
  // Index 14 is the value after `--mcp-config`, counted without the program. Inserting an argument
  // before it shifts this number.
  EXPECT_EQ(args(line("claude"))[14], R"({"mcpServers":{"lunso":{"args":)" + list + R"(,"command":)" + command +
                                          R"(,"type":"stdio"}}})");
  // Codex reads these values as TOML, where the same quoted string and list are valid, so one
  // escaped form serves both.
  EXPECT_EQ(args(line("codex")), (Strings{"app-server", "-c", "mcp_servers.lunso.command=" + command, "-c",
                                          "mcp_servers.lunso.args=" + list}));
  // OpenCode takes program and arguments as one array. `substr(1)` drops the list's opening
  // bracket, so that the command becomes its first element.
  EXPECT_EQ(env(line("opencode"), "OPENCODE_CONFIG_CONTENT"),
            R"({"mcp":{"lunso":{"command":[)" + command + "," + list.substr(1) +
                R"(,"enabled":true,"type":"local"}},"permission":{"bash":"ask","edit":"ask"}})");
}

TEST_F(Lines, Codex) {
  EXPECT_EQ(error("codex"), "codex-not-found");
  std::string codex = fake.tool("codex", "");
  // Makes the parent of the workspace the repository root, so the ignoring start must name both
  // folders as untrusted.
  make_dir(tmp / ".git");
  const std::string args_text = R"(mcp_servers.lunso.args=["--mcp","/data/mcp-endpoint.json","--panel","main"])";
  const Strings base_args{"app-server", "-c", R"(mcp_servers.lunso.command="/opt/lunso/lunso")", "-c", args_text};
  // `opts` still has its default mode, which Claude refuses as "bad permission mode"; Codex starts
  // with it.
  LaunchLine l = line("codex");
  EXPECT_EQ(l.command.program, codex);
  EXPECT_EQ(args(l), base_args);
  EXPECT_FALSE(l.fork.has_value());
  Strings ignored = base_args;
  ignored.insert(ignored.end(), {"-c", "projects={\"" + ws + "\"={trust_level=\"untrusted\"},\"" + tmp.path() +
                                           "\"={trust_level=\"untrusted\"}}"});
  EXPECT_EQ(args(line("codex", true)), ignored);
}

TEST_F(Lines, OpenCodeByVersion) {
  EXPECT_EQ(error("opencode"), "opencode-not-found");
  fake.tool("opencode", "");
  struct Case {
    std::optional<std::string> version;
    bool own;
  };
  // From major version 2 on, a plain `acp` is started and a fork gets an extra server. A lower
  // version, no answer or an unreadable one falls back to the agent's own server with a port and
  // password. "v3.1" shows that a leading v and an absent patch number are accepted.
  for (const Case& c : {Case{"2.0.0", false}, Case{"v3.1", false}, Case{"1.9.9", true}, Case{std::nullopt, true},
                        Case{"unknown", true}}) {
    version = c.version;
    for (bool ignore : {false, true}) {
      LaunchLine l = line("opencode", ignore);
      SCOPED_TRACE(c.version.value_or("none") + (ignore ? " ignore" : ""));
      EXPECT_EQ(env(l, "OPENCODE_DISABLE_PROJECT_CONFIG"), ignore ? std::optional<std::string>("1") : std::nullopt);
      EXPECT_EQ(env(l, "OPENCODE_CONFIG_PROJECT_DISABLE"), ignore ? std::optional<std::string>("1") : std::nullopt);
      EXPECT_EQ(env_count(l, "OPENCODE_CONFIG_CONTENT"), 1u);
      if (!c.own) {
        EXPECT_EQ(args(l), Strings{"acp"});
        EXPECT_EQ(env(l, "OPENCODE_SERVER_PASSWORD"), std::nullopt);
        // Both kinds set `fork`, so it can be dereferenced here; `get_if` then tells which kind it
        // holds.
        auto* extra = std::get_if<ExtraServer>(&*l.fork);
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->dir, ws);
        // The folder and the ignore flag are kept with the run, so that a server started later for
        // a fork sees the same project and settings as the agent.
        EXPECT_EQ(extra->ignore_config, ignore);
        continue;
      }
      auto* own = std::get_if<OwnServer>(&*l.fork);
      ASSERT_NE(own, nullptr);
      // The port is chosen before the process starts. The same number goes into the arguments and
      // the run's entry, and so does the password, as a fork could not reach the server otherwise.
      EXPECT_NE(own->port, 0);
      EXPECT_EQ(args(l), (Strings{"acp", "--hostname", "127.0.0.1", "--port", std::to_string(own->port)}));
      EXPECT_EQ(env(l, "OPENCODE_SERVER_PASSWORD"), own->password);
      EXPECT_EQ(own->password.size(), 32u);
      EXPECT_EQ(own->password.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

TEST_F(Lines, DeepSeekGetsNoBridgeAndNoOption) {
  EXPECT_EQ(error("deepseek"), "dsh-not-found");
  std::string node = fake.tool("node", "");
  fake.tool("dsh", "");
  // The entry script is found from the folder of `dsh`: its sibling "lib" holds the package. Node
  // is then started with this script instead of `dsh` itself.
  std::string entry = fake.path("lib/node_modules/@deepseek-ai/dsh/lib/bin.js");
  make_dir(*base::parent_path(entry));
  write_file(entry, "");
  // Values that Claude refuses have no effect here, and neither does the ignore flag: the
  // arguments are only the script and its profile.
  opts.permissionMode = "bogus";
  opts.model = "-bad";
  LaunchLine l = line("deepseek", true);
  EXPECT_EQ(l.command.program, node);
  EXPECT_EQ(args(l), (Strings{entry, "--profile", "acp"}));
  EXPECT_FALSE(l.fork.has_value());
  // Provider names are case-sensitive, so "Claude" is unknown. The bad options still set above are
  // not what is reported.
  EXPECT_EQ(error("Claude"), "bad provider");
}

TEST(Password, FreshHexEachTime) {
  std::string a = random_password();
  std::string b = random_password();
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    // 32 hexadecimal digits carry 16 bytes.
    EXPECT_EQ(p.size(), 32u);
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

} // namespace
} // namespace lunso::agent
