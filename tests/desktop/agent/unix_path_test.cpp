/*
 * Tests how the PATH for agents is put together on Unix: from the login shell's answer, the app's
 * own PATH and the folders where tools are usually installed. The first tests build home folders
 * with version managers and npm settings and check which folders come out, and in what order. The
 * shell tests run small fake shells that print a marked line, hang or record how they were
 * started. The last test drives PathQuery, which runs the shell question in the background while
 * callers wait up to a limit. Several checks depend on real time, so the delays in the fakes and
 * the limits in the assertions must be changed together.
 */
#include "desktop/agent/unix_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>

#include "desktop/agent/agent_test_support.h"
#include "support/log_capture.h"
#include "support/process_memory.h"

namespace lunso::os::unix_path {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::gone_within;
using testing::make_dir;
using testing::TempDir;
using testing::wait_for_file;
using testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;

EnvLookup lookup(const Vars& vars) {
  // The map is copied into the lambda, so the returned lookup does not depend on how long the
  // caller's map lives.
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ToolFolders, DefaultsForAHomeWithNothingInstalled) {
  const std::string h = "/nonexistent-home/u";
  // None of the folders under this home exist, yet they are listed: fallback_dirs gives
  // candidates, and merged later drops the missing ones. The whole order is compared, because an
  // earlier folder wins when a tool is installed twice.
  std::vector<std::string> expected = {
      h + "/.local/share/fnm/aliases/default/bin", h + "/Library/Application Support/fnm/aliases/default/bin",
      h + "/.fnm/aliases/default/bin", h + "/.volta/bin", h + "/.local/share/mise/shims", h + "/.asdf/shims",
      h + "/.nodenv/shims", h + "/.nodebrew/current/bin", h + "/.npm-global/bin", h + "/.local/bin",
      h + "/.opencode/bin", h + "/.bun/bin", h + "/.local/share/pnpm", h + "/.yarn/bin", "/opt/homebrew/bin",
      "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/opt/local/bin", "/snap/bin", h + "/n/bin",
      h + "/.linuxbrew/bin", h + "/.config/yarn/global/node_modules/.bin"};
  EXPECT_EQ(fallback_dirs(h, lookup({})), expected);
}

TEST(ToolFolders, VariablesMoveAndAddRows) {
  const std::string h = "/nonexistent-home/u";
  // Gives the index of the first occurrence, or -1 when the folder is absent, so "+ 1" below means
  // "directly after".
  auto position = [](const std::vector<std::string>& dirs, const std::string& dir) {
    auto it = std::find(dirs.begin(), dirs.end(), dir);
    return it == dirs.end() ? -1 : static_cast<int>(it - dirs.begin());
  };
  {
    auto dirs = fallback_dirs(h, lookup({{"FNM_DIR", "/f"}}));
    // FNM_DIR adds a row in front and the default rows stay behind it.
    EXPECT_EQ(dirs[0], "/f/aliases/default/bin");
    EXPECT_EQ(dirs[1], h + "/.local/share/fnm/aliases/default/bin");
    dirs = fallback_dirs(h, lookup({{"FNM_DIR", h + "/.fnm"}}));
    // The added row equals a default one here and both are kept; removing duplicates is left to
    // merged.
    EXPECT_EQ(std::count(dirs.begin(), dirs.end(), h + "/.fnm/aliases/default/bin"), 2);
  }
  {
    auto dirs = fallback_dirs(h, lookup({{"N_PREFIX", "/p"}}));
    // N_PREFIX moves its row instead of adding one: it now follows the nodebrew row, and the
    // default n/bin is gone.
    EXPECT_EQ(position(dirs, "/p/bin"), position(dirs, h + "/.nodebrew/current/bin") + 1);
    EXPECT_EQ(position(dirs, h + "/n/bin"), -1);
  }
  {
    auto dirs = fallback_dirs(h, lookup({{"NPM_CONFIG_PREFIX", "/a"}, {"npm_config_prefix", "/b"}}));
    // With both spellings set the upper-case one wins and the other is ignored; the lower-case one
    // counts only when it is alone.
    EXPECT_EQ(position(dirs, "/a/bin"), position(dirs, "/snap/bin") + 1);
    EXPECT_EQ(position(dirs, "/b/bin"), -1);
    dirs = fallback_dirs(h, lookup({{"npm_config_prefix", "/b"}}));
    EXPECT_EQ(position(dirs, "/b/bin"), position(dirs, "/snap/bin") + 1);
  }
  {
    // Empty values count as set and give relative folders.
    auto dirs = fallback_dirs(h, lookup({{"VOLTA_HOME", ""}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"},
                                         {"PNPM_HOME", "/pn"}, {"MISE_DATA_DIR", "/m"}}));
    EXPECT_NE(position(dirs, "bin"), -1);
    // With FNM_DIR unset the first row is the one built from XDG_DATA_HOME, so the variable moves
    // it away from ~/.local/share.
    EXPECT_EQ(dirs[0], "/d/fnm/aliases/default/bin");
    EXPECT_NE(position(dirs, "/m/shims"), -1);
    EXPECT_NE(position(dirs, "/pn"), -1);
    EXPECT_EQ(dirs.back(), "/c/yarn/global/node_modules/.bin");
  }
}

TEST(ToolFolders, NpmPrefixFromTheLastPrefixLine) {
  TempDir home;
  struct Case {
    const char* name;
    std::optional<std::string> npmrc;
    std::optional<std::string> bin;  // relative to the home folder when it starts with "~"
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"last line wins, quotes and blanks go", "prefix=/a\r\nx=1\nprefix = '~/b'\n", "~/b/bin"},
      {"${HOME}", "prefix=${HOME}/x", "~/x/bin"},
      {"$HOME", "prefix=$HOME/y\n", "~/y/bin"},
      {"comment", "; prefix=/c\n", std::nullopt},
      {"lone ~ is not expanded", "prefix=~\n", "~/bin-literal"},
      {"no equals sign", "prefix /d\n", std::nullopt},
      {"not UTF-8", "prefix=/\xFF\n", std::nullopt},
      {"double quotes", "prefix=\"/q\"\n", "/q/bin"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((home / ".npmrc").c_str());
    // The file was just removed, so a case without content runs with no .npmrc rather than with
    // the one left by the case before.
    if (c.npmrc) write_file(home / ".npmrc", *c.npmrc);
    std::optional<std::string> expected = c.bin;
    // "~/bin-literal" is a marker of this table: it stands for the unexpanded "~/bin", which the
    // branch below would otherwise turn into a path in the home folder.
    if (expected && *expected == "~/bin-literal") expected = "~/bin";
    else if (expected && expected->starts_with("~/")) expected = home.path() + expected->substr(1);
    EXPECT_EQ(npm_prefix_bin(home.path()), expected);
  }
}

// An ".npmrc" or an nvm alias far larger than such files are is left out at once, with one log
// record, instead of being read and split whole; one within the bound is scanned line by line.
TEST(ToolFolders, NpmrcAndAliasFilesAreReadWithinTheirBounds) {
  TempDir home;
  // Two versions tell the outcomes apart: an alias that is read picks 18, while one that is left
  // out falls back to the newest, 20.11.0.
  make_dir(home / ".nvm/versions/node/v18.19.0");
  make_dir(home / ".nvm/versions/node/v20.11.0");
  make_dir(home / ".nvm/alias");
  struct Case {
    const char* name;
    std::string npmrc, alias;
    std::optional<std::string> prefix;
    std::string nvm;
    int records;
  } cases[] = {
      {"16 MiB of line ends", std::string(16 << 20, '\n') + "prefix=/z\n", std::string(16 << 20, ' ') + "18",
       std::nullopt, "v20.11.0", 2},
      {"line ends within the bound", std::string((1 << 20) - 10, '\n') + "prefix=/z", std::string(1000, ' ') + "18",
       "/z/bin", "v18.19.0", 0},
  };
  // The second .npmrc has 1048576 - 10 line ends and 9 bytes of text, 1048575 in all, just under 1
  // MiB. Its prefix is on the last line, so the whole file has to be scanned.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    write_file(home / ".npmrc", c.npmrc);
    write_file(home / ".nvm/alias/default", c.alias);
    // Lowers the recorded peak to the present use. Without it the peak would still include
    // building the 16 MiB strings, and growth below that mark would not show, so the memory check
    // is skipped when the reset fails.
    const bool reset = test_support::reset_memory_peak();
    const std::size_t peak = test_support::memory_bytes("VmHWM");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(npm_prefix_bin(home.path()), c.prefix);
    EXPECT_EQ(nvm_bin(home / ".nvm"), home / (".nvm/versions/node/" + c.nvm + "/bin"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    if (reset) {
      // Reading a 16 MiB file whole would exceed these 4 MiB.
      EXPECT_LT(test_support::memory_bytes("VmHWM") - peak, 4u << 20);
    }
    // The oversized case expects two records, one for .npmrc and one for the alias; a fresh
    // capture per case keeps the counts apart.
    EXPECT_EQ(log.warnings().size(), static_cast<std::size_t>(c.records));
    for (const auto& record : log.warnings()) EXPECT_TRUE(record.starts_with("[files] " + home.path())) << record;
  }
}

TEST(ToolFolders, NvmDefaultAlias) {
  TempDir nvm;
  // The last three names must never be chosen: a pre-release, a word, and a number too large for
  // 32 bits. Otherwise v21.0.0-rc.1 would beat v20.11.0.
  for (const char* v : {"v18.19.0", "v20.9.0", "v20.11.0", "v21.0.0-rc.1", "system", "v+4294967296"})
    make_dir(nvm / ("versions/node/" + std::string(v)));
  make_dir(nvm / "alias/lts");
  struct Case {
    const char* name;
    std::map<std::string, std::string> aliases;
    std::string chosen;
  } cases[] = {
      {"no default", {}, "v20.11.0"},
      {"node", {{"default", "node"}}, "v20.11.0"},
      {"18", {{"default", "18\n"}}, "v18.19.0"},
      {"no match takes the newest", {{"default", "22"}}, "v20.11.0"},
      {"keys compare by number", {{"default", "20.1"}}, "v20.11.0"},
      {"exact", {{"default", "v20.9.0"}}, "v20.9.0"},
      {"through lts aliases", {{"default", "lts/*"}, {"lts/*", "lts/iron"}, {"lts/iron", " v20.9.0 "}}, "v20.9.0"},
      {"a loop stops after five reads", {{"default", "a"}, {"a", "default"}}, "v20.11.0"},
      {"an empty alias stops", {{"default", "18"}, {"18", "  "}}, "v18.19.0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Aliases of the previous case would change where a chain leads, so the folder is emptied. The
    // lts folder is made again for the names that contain a slash.
    std::filesystem::remove_all(nvm / "alias");
    make_dir(nvm / "alias/lts");
    for (auto& [name, content] : c.aliases) write_file(nvm / ("alias/" + name), content);
    EXPECT_EQ(nvm_bin(nvm.path()), nvm / ("versions/node/" + c.chosen + "/bin"));
  }
  TempDir empty;
  // With no version installed there is nothing to fall back to, so no folder is returned.
  EXPECT_EQ(nvm_bin(empty.path()), std::nullopt);
  // One piece is enough for nvm, not for the version scans.
  TempDir one;
  make_dir(one / "versions/node/v20");
  EXPECT_EQ(nvm_bin(one.path()), one / "versions/node/v20/bin");
  EXPECT_TRUE(version_bins(one / "versions/node", "bin").empty());
}

TEST(ToolFolders, InstalledVersionsNewestFirstPerManager) {
  TempDir home;
  // Only three of the pieces-and-suffix variants are refused here: "20.11" is too short, "lts" is
  // no version and "-rc.1" is a pre-release. "vv19.0.0" is accepted and sorted as 19.
  for (const char* v : {"20.11.0", "v21.1.0", "18.19.0", "20.11", "lts", "20.11.0-rc.1", "vv19.0.0"})
    make_dir(home / (".local/share/mise/installs/node/" + std::string(v)));
  make_dir(home / ".nvm/versions/node/v16.0.0");
  make_dir(home / ".fnm/node-versions/v22.0.0");
  make_dir(home / ".asdf/installs/nodejs");
  ::symlink("/nowhere", (home / ".asdf/installs/nodejs/9.9.9").c_str());
  const std::string mise = home / ".local/share/mise/installs/node/";
  // Versions are sorted within one manager only: nvm's 16 comes before fnm's 22. The folder names
  // are kept as they are on disk, and fnm's have an extra installation level.
  std::vector<std::string> expected = {home / ".nvm/versions/node/v16.0.0/bin",
                                       home / ".fnm/node-versions/v22.0.0/installation/bin",
                                       mise + "v21.1.0/bin",
                                       mise + "20.11.0/bin",
                                       mise + "vv19.0.0/bin",
                                       mise + "18.19.0/bin",
                                       home / ".asdf/installs/nodejs/9.9.9/bin"};
  EXPECT_EQ(installed_node_bins(home.path(), lookup({})), expected);
  // nvm's default version shows twice: as the first row and among the installed versions.
  auto dirs = fallback_dirs(home.path(), lookup({}));
  EXPECT_EQ(dirs.front(), home / ".nvm/versions/node/v16.0.0/bin");
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), dirs.front()), 2);
}

TEST(AgentPath, MergedKeepsFirstOccurrencesThenExistingToolFolders) {
  TempDir tmp;
  make_dir(tmp / "tools");
  make_dir(tmp / "more");
  struct Case {
    const char* name;
    std::optional<std::string> login;
    std::string app;
    std::vector<std::string> fallback;
    std::string path;
    std::vector<std::string> added;
  } cases[] = {
      {"merge and dedupe", "/a:/b/:/a/", "/b:/c::", {}, "/a:/b/:/c", {}},
      {"no login PATH", std::nullopt, "/x:/x/", {}, "/x", {}},
      {"root keeps its slash", "/", "//:/d", {}, "/:/d", {}},
      {"tool folders that exist", "/a", "", {tmp / "tools", tmp / "missing", tmp / "tools/", tmp / "more"},
       "/a:" + tmp / "tools" + ":" + tmp / "more", {tmp / "tools", tmp / "more"}},
      {"already present", tmp / "tools/", "", {tmp / "tools"}, tmp / "tools/", {}},
      {"nothing at all", std::nullopt, "", {}, "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Login entries come first, then the app's, then tool folders that exist. Folders compare
    // without their trailing slash and the first spelling is kept, so "/a:/b/:/a/" with "/b:/c::"
    // gives "/a:/b/:/c", the empty pieces being dropped. added names just the tool folders that
    // were appended.
    Merged m = merged(c.login, c.app, c.fallback);
    EXPECT_EQ(m.path, c.path);
    EXPECT_EQ(m.added, c.added);
  }
}

TEST(LoginShell, ChoosesTheShell) {
  FakeTools fake;
  std::string real = fake.tool("zsh", "exit 0");
  std::string other = fake.tool("fish", "exit 0");
  // For uid 1000 the expected answer is the line with real. The lines before it are malformed,
  // name a shell that does not exist, or have a uid beyond 32 bits; the one after it is too late.
  // Its carriage return must be cut off, or the path would not name a file.
  write_file(fake.path("passwd"),
             "root:x:0:0::/root:" + other + "\n"
             "odd line\n"
             "u:x:+1000:1000::/h:" + fake.bin() + "/gone\n"
             "u:x:99999999999:1::/h:" + other + "\n"
             "u:x:1000:1000::/h:" + real + "\r\n"
             "v:x:1000:1000::/h:" + other + "\n");
  struct Case {
    const char* name;
    std::optional<std::string> shell_env;
    std::uint32_t uid;
    std::string chosen;
  } cases[] = {
      {"a bare name is used as it is", "zsh", 1000, "zsh"},
      {"an existing file", other, 1000, other},
      {"a missing file falls to passwd", fake.bin() + "/nothing", 1000, real},
      {"empty falls to passwd", "", 1000, real},
      {"unset falls to passwd", std::nullopt, 1000, real},
      {"no passwd line: bash", std::nullopt, 4242, "/fake/bash"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellChoice choice;
    choice.shell_env = c.shell_env;
    choice.uid = c.uid;
    choice.passwd = fake.path("passwd");
    choice.bash = "/fake/bash";
    // A bare name is returned without looking for a file, whereas a path must exist. Uid 4242 has
    // no line in the file, so the given bash is the last resort.
    EXPECT_EQ(choose_shell(choice), c.chosen);
  }
}

TEST(LoginShell, ReadsTheMarkedLine) {
  FakeTools fake;
  // Prints 2097152 letters with no line feed, twice the 1 MiB that a line may have.
  const std::string kTwoMiB = "/usr/bin/head -c 2097152 /dev/zero | /usr/bin/tr '\\0' a";
  struct Case {
    const char* name;
    std::string body;
    ShellAnswer answer;
  } cases[] = {
      {"greetings first, blanks trimmed", "echo hello; echo '__LUNSO'; printf '\\n__LUNSO_PATH__  /usr/bin:/bin  \\r\\n'",
       {"/usr/bin:/bin", ShellPath::Read}},
      {"marker alone", "printf '__LUNSO_PATH__\\n'", {std::nullopt, ShellPath::NoPath}},
      {"no marker", "echo hi", {std::nullopt, ShellPath::NoPath}},
      {"invalid UTF-8 before the marker", "printf '\\377\\n__LUNSO_PATH__/x\\n'", {std::nullopt, ShellPath::NoPath}},
      {"last line without a line feed", "printf '\\n__LUNSO_PATH__/z'", {"/z", ShellPath::Read}},
      // Lines past 1 MiB are dropped while read: a marker at the start of one does not count.
      {"a marked line past the bound", "printf '__LUNSO_PATH__/'; " + kTwoMiB + "; printf '\\n__LUNSO_PATH__/good\\n'",
       {"/good", ShellPath::Read}},
      {"output without a line feed", kTwoMiB, {std::nullopt, ShellPath::NoPath}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same tool name is written anew for each case. The marker counts only at the start of a
    // line, and an invalid byte even on an earlier line costs the whole answer.
    ShellAnswer got = ask_shell(fake.tool("sh1", c.body), 5s);
    EXPECT_EQ(got.path, c.answer.path);
    EXPECT_EQ(got.outcome, c.answer.outcome);
  }
  // A shell that cannot be started is Failed, which differs from NoPath, where it ran but printed
  // no usable line.
  EXPECT_EQ(ask_shell(fake.bin() + "/absent", 1s).outcome, ShellPath::Failed);
}

TEST(LoginShell, RunsDetachedWithTheScriptForItsName) {
  FakeTools fake;
  // The shell runs with this process's environment: the fake writes to its folder by name.
  const std::string t = fake.root();
  // The fake names its files after its own program name, so one body serves both shells. It writes
  // session, group and terminal to the .ps file and its arguments, one per line, to the .args
  // file.
  std::string record = "n=$(/usr/bin/basename \"$0\"); /bin/ps -o sid=,pgid=,tty= -p $$ > '" + t + "'/$n.ps; printf '%s\\n' \"$@\" > '" + t + "'/$n.args";
  ask_shell(fake.tool("bash", record), 5s);
  ask_shell(fake.tool("zsh", record), 5s);
  std::string bash_args = wait_for_file(fake.path("bash.args"));
  // bash gets a longer script that looks at .bash_profile inside a command substitution, so what
  // is printed there ends up in p and not on the marked line.
  EXPECT_TRUE(bash_args.starts_with("-ilc\np=$( if [ -e \"$HOME/.bash_profile\" ]")) << bash_args;
  // When p stays empty the shell's own PATH is printed after the marker instead.
  EXPECT_NE(bash_args.find("fi; /usr/bin/printenv PATH 2>/dev/null || printenv PATH ); printf '\\n__LUNSO_PATH__%s\\n' \"${p:-$PATH}\""),
            std::string::npos)
      << bash_args;
  EXPECT_EQ(wait_for_file(fake.path("zsh.args")),
            "-ilc\nprintf '\\n__LUNSO_PATH__'; /usr/bin/printenv PATH 2>/dev/null || printenv PATH\n");
  // Its own session and group, no terminal.
  std::istringstream ps(wait_for_file(fake.path("zsh.ps")));
  long sid = 0, pgid = 0;
  std::string tty;
  ps >> sid >> pgid >> tty;
  // A process that starts a session leads it and its group, so both numbers are equal; ps prints
  // "?" when there is no terminal.
  EXPECT_EQ(sid, pgid);
  EXPECT_EQ(tty, "?");
}

TEST(LoginShell, TimeOutKillsTheGroupAndIsNotRetried) {
  FakeTools fake;
  const std::string t = "'" + fake.root() + "'";
  // This bash leaves a trace on each run, so the missing file below proves that it was not
  // started.
  std::string bash = fake.tool("bash", "echo run >> " + t + "/bash-runs; printf '\\n__LUNSO_PATH__/from-bash\\n'", fake.root() + "/b");
  ShellChoice choice;
  choice.bash = bash;
  choice.budget = 600ms;
  // The background sleep stays in the shell's group and its id is written down. Killing the shell
  // alone would leave it running for 1000 seconds.
  choice.shell_env = fake.tool("hang", "/bin/sleep 1000 & echo $! > " + t + "/hang-gc; exec /bin/sleep 1000");
  auto start = std::chrono::steady_clock::now();
  ShellAnswer got = login_shell_path(choice);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(got.outcome, ShellPath::TimedOut);
  // The child is gone too, so the kill reached the whole group.
  EXPECT_TRUE(gone_within(std::stol(wait_for_file(fake.path("hang-gc")))));
  EXPECT_FALSE(testing::exists(fake.path("bash-runs")));

  // A shell other than bash that gives no PATH is followed by bash, whose PATH counts only when read.
  choice.budget = 5s;
  choice.shell_env = fake.tool("quiet", "exit 0");
  got = login_shell_path(choice);
  EXPECT_EQ(got.outcome, ShellPath::Read);
  EXPECT_EQ(got.path, "/from-bash");
  fake.tool("bash", "exit 0", fake.root() + "/b");
  // bash answers without a PATH now, so the retry brings nothing and the result stays NoPath.
  EXPECT_EQ(login_shell_path(choice).outcome, ShellPath::NoPath);
  // No retry once the budget is almost spent.
  choice.budget = 1s;
  // The shell ends by itself after 0.3 s, so this is no time-out; about 0.7 s of the budget is
  // left, and that is too little to start bash. The trace left by the quiet step is removed first,
  // or it would look like a retry.
  choice.shell_env = fake.tool("late", "/bin/sleep 0.3");
  ::unlink(fake.path("bash-runs").c_str());
  fake.tool("bash", "echo run >> " + t + "/bash-runs", fake.root() + "/b");
  EXPECT_EQ(login_shell_path(choice).outcome, ShellPath::NoPath);
  EXPECT_FALSE(testing::exists(fake.path("bash-runs")));
}

TEST(PathQuery, WaitsWithinTheLimitsFromTheStart) {
  using Clock = std::chrono::steady_clock;
  // Taken before start, so a wait of 1500 ms from the start is at least that long from here as
  // well.
  const auto created = Clock::now();
  // Answers only after every wait below has ended.
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the function, which runs on its own while the test goes on. The
  // limits are the launch's, 1500 ms, and the probe's, 100 ms.
  PathQuery slow([runs] {
    ++*runs;
    std::this_thread::sleep_for(3s);
    return ShellAnswer{"/late", ShellPath::Read};
  }, {1500ms, 100ms});
  slow.start();
  // A second start must not ask the shell again; the count of one run below checks this.
  slow.start();
  auto t = Clock::now();
  EXPECT_FALSE(slow.agent_path(false).starts_with("/late"));
  EXPECT_LT(Clock::now() - t, 1000ms);  // the probe's limit, not the launch's
  // settled waits for the rest of the launch limit and reports false, as the answer needs 3 s.
  EXPECT_FALSE(slow.settled());         // no answer by the launch limit
  EXPECT_GE(Clock::now() - created, 1500ms);
  t = Clock::now();
  // The limit counts from the start, not from each call; otherwise this call would wait another
  // 1500 ms.
  slow.agent_path(true);  // past the limit: no wait at all
  EXPECT_LT(Clock::now() - t, 500ms);
  EXPECT_EQ(*runs, 1);

  PathQuery quick([] { return ShellAnswer{"/q", ShellPath::Read}; }, {2s, 2s});
  // start was not called here: asking for the PATH is enough to start the query.
  EXPECT_TRUE(quick.agent_path(false).starts_with("/q"));
  t = Clock::now();
  // True is reserved for a login PATH that came after a caller had gone without it; here the first
  // caller already had it.
  EXPECT_FALSE(quick.settled());  // answered already
  EXPECT_LT(Clock::now() - t, 500ms);

  // The login PATH arrives after a probe went without it.
  PathQuery late([] {
    std::this_thread::sleep_for(500ms);
    return ShellAnswer{"/l", ShellPath::Read};
  }, {5s, 100ms});
  late.start();
  // The probe gives up after 100 ms while the answer takes 500, so this PATH is built without the
  // login part.
  EXPECT_FALSE(late.agent_path(false).starts_with("/l"));
  // settled waits up to 5 s, sees the answer arrive and reports true, the sign that the PATH given
  // out before is out of date.
  EXPECT_TRUE(late.settled());
  // The login entries now lead, and the colon shows that others follow them.
  EXPECT_TRUE(late.agent_path(false).starts_with("/l:"));
  // The slow query ends before its object goes.
  std::this_thread::sleep_until(created + 3500ms);
}

} // namespace
} // namespace lunso::os::unix_path
