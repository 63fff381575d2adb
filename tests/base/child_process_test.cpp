/*
 * Starts real child processes and checks their output, status, surroundings and end, then checks
 * how a pipe's output is cut into lines. Most cases build a shell script with sh() and run it
 * through run() or run_to_end, which also collect the status. Tests that call spawn themselves
 * must end and reap the child, because the detached test expects this process to have no children
 * left. Where the way of starting could matter, a test repeats with die_with_parent set, which
 * selects the other starter.
 */
#include "base/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.h"

namespace lunso::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program is named apart from argv, whose first entry is only the name the shell sees. An
// argument appended after the script becomes the script's $0.
ChildSpec sh(std::string script) {
  ChildSpec cmd;
  cmd.program = "/bin/sh";
  cmd.argv = {"sh", "-c", std::move(script)};
  return cmd;
}

// Output is capped at 1 MiB. A failed start is recorded as a test failure and gives an empty
// Output, so callers can go on comparing without checking for an error.
Output run(const ChildSpec& cmd) {
  auto out = run_to_end(cmd, 1 << 20);
  EXPECT_TRUE(out.has_value()) << (out ? 0 : out.error());
  return out.value_or(Output{});
}

TEST(ChildProcess, CollectsOutputAndStatus) {
  struct Case {
    const char* script;
    Stdio err;
    std::string out;
    std::string errtext;
    int code;
  } cases[] = {
      {"printf 'a\\nb'", Stdio::Null, "a\nb", "", 0},
      {"echo out; echo err >&2; exit 3", Stdio::Pipe, "out\n", "err\n", 3},
      {"echo err >&2", Stdio::Null, "", "", 0},
      {"read x; echo \"[$x]\"", Stdio::Null, "[]\n", "", 0},  // input is /dev/null
      {"kill -9 $$", Stdio::Null, "", "", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildSpec cmd = sh(c.script);
    cmd.err = c.err;
    Output out = run(cmd);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.errtext);
    // exit_code folds both kinds of ending into one number, as a shell does: "exit 3" gives 3,
    // death by SIGKILL gives 128 + 9 = 137.
    EXPECT_EQ(exit_code(out.status), c.code);
  }
}

// Each fault must come back as the error of spawn itself, even one that only exec can discover, so
// there is no child to wait for afterwards.
TEST(ChildProcess, RefusesOrReportsSetUpFailures) {
  const test_support::TempDir made("lunso-child");
  struct Case {
    const char* name;
    ChildSpec cmd;
    int err;
  } cases[] = {
      {"NUL in an argument", [] { auto s = sh("true"); s.argv.push_back(std::string("a\0b", 3)); return s; }(), EINVAL},
      {"NUL in a variable", [] { auto s = sh("true"); s.env = std::vector<std::string>{std::string("A=\0", 3)}; return s; }(), EINVAL},
      {"missing folder", [] { auto s = sh("true"); s.dir = "/nonexistent-folder-for-test"; return s; }(), ENOENT},
      {"not on PATH", [] { ChildSpec s; s.program = "no-such-tool-xyz"; s.env = std::vector<std::string>{"PATH=/nonexistent"}; return s; }(), ENOENT},
      {"no executable format", [&] {
         auto file = std::filesystem::path(made / "child_not_a_program");
         std::ofstream(file) << "plain text\n";
         // The execute bit is needed to reach the format check: without it exec would fail with
         // EACCES, not ENOEXEC. The file is already closed here, as one still open for writing
         // could not be run.
         std::filesystem::permissions(file, std::filesystem::perms::owner_all);
         ChildSpec s;
         s.program = file.string();
         return s;
       }(), ENOEXEC},
  };
  // Both ways of starting: posix_spawn, and the starter that can set a parent-death signal.
  for (bool forked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (forked ? ", forked" : ""));
      // A copy, since each case runs once per starter and only this flag differs.
      ChildSpec cmd = c.cmd;
      cmd.die_with_parent = forked;
      auto child = spawn(cmd);
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error(), c.err);
    }
  }
}

TEST(ChildProcess, FindsProgramsOnTheGivenPath) {
  const test_support::TempDir made("lunso-child");
  const fs::path dir = made.path();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "a" / "tool");  // a folder of that name does not count
  { std::ofstream(dir / "b" / "tool") << "#!/bin/sh\necho found-b\n"; }
  fs::permissions(dir / "b" / "tool", fs::perms::owner_all);
  std::string path_list = (dir / "a").string() + ":" + (dir / "b").string();
  // Folder "a" comes first on the list, but its "tool" is a directory, so the search goes on to
  // "b".
  EXPECT_EQ(find_program("tool", path_list), (dir / "b" / "tool").string());
  // A name with a slash is a path already and comes back unchanged, without a search.
  EXPECT_EQ(find_program("./rel/tool", path_list), "./rel/tool");
  EXPECT_EQ(find_program("tool", "/nonexistent"), std::nullopt);

  // The child's own PATH decides: the new temporary folder is named only in the environment passed
  // here.
  ChildSpec cmd;
  cmd.program = "tool";
  cmd.env = std::vector<std::string>{"PATH=" + path_list};
  EXPECT_EQ(run(cmd).out, "found-b\n");
}

TEST(ChildProcess, ChildHoldsOnlyItsStandardStreams) {
  // A descriptor this process holds without close-on-exec must not reach the child. The child's
  // descriptors are read from outside while it waits, so no listing of its own adds to them.
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "with a parent-death signal" : "posix_spawn");
    int leaked = open("/dev/null", O_RDONLY);
    // A lower number would be one of the standard streams, which the child has anyway, and a leak
    // could not be told apart.
    ASSERT_GE(leaked, 3);
    ChildSpec cmd;
    cmd.program = "/bin/sleep";
    cmd.argv = {"sleep", "5"};
    cmd.out = Stdio::Null;
    cmd.die_with_parent = forked;
    auto child = spawn(cmd);
    // Closing our descriptor does not close a copy the child inherited, so a leak would still show
    // below.
    close(leaked);
    ASSERT_TRUE(child.has_value());
    // The program may briefly hold files of its own while it starts (locale data); an inherited
    // descriptor would stay for good.
    const std::vector<std::string> standard{"0", "1", "2"};
    std::vector<std::string> fds;
    // At most 99 pauses of 20 ms, about 2 s, which ends well before the child's 5 s sleep does.
    for (int attempt = 0; attempt < 100 && fds != standard; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(20ms);
      fds.clear();
      for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child->pid) + "/fd"))
        fds.push_back(entry.path().filename().string());
      // A directory listing has no fixed order, so the names are sorted before they are compared.
      std::sort(fds.begin(), fds.end());
    }
    // Killed and reaped before the check, so a failure leaves no child behind for later tests.
    kill(child->pid, SIGKILL);
    wait_child(child->pid);
    EXPECT_EQ(fds, standard);
  }
}

TEST(ChildProcess, EnvironmentFolderAndGroup) {
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "with a parent-death signal" : "posix_spawn");
    // Prints four fields, such as "1|/tmp|4321|4321". Inside $( ) the $$ is still the pid of the
    // outer shell, so ps is asked about the child itself.
    ChildSpec cmd = sh("echo \"$A|$(pwd)|$(ps -o pgid= -p $$ 2>/dev/null | tr -d ' ')|$$\"");
    cmd.env = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin"};
    cmd.dir = "/tmp";
    cmd.new_group = true;
    cmd.die_with_parent = forked;
    Output out = run(cmd);
    std::string text = out.out;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, 7), "1|/tmp|");
    // With ps available the group id equals the child's pid.
    auto rest = text.substr(7);
    auto bar = rest.find('|');
    ASSERT_NE(bar, std::string::npos);
    // The last 2 taken off are the bar and the final line feed: in "4321|4321\n" the bar is at 4,
    // the size is 10, and the pid is the 4 characters from 5. An empty group field means ps gave
    // nothing, and only that comparison is skipped.
    std::string pgid = rest.substr(0, bar), pid = rest.substr(bar + 1, rest.size() - bar - 2);
    if (!pgid.empty()) {
      EXPECT_EQ(pgid, pid);
    }
  }
}

// A bounded child gets its address space and no core file, whichever way it starts; an
// unbounded one keeps ours.
TEST(ChildProcess, AddressSpaceLimit) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &ours), 0);
  // The shell's "ulimit -v" counts in KiB, hence the division. The bounded cases follow the same
  // rule: 512 MiB is 524288 KiB, and the 0 after it is the core file limit.
  const std::string inherited = ours.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_cur / 1024);
  struct Case {
    std::optional<std::uint64_t> space;
    bool die_with_parent;
    std::string out;
  } cases[] = {
      {512ull << 20, false, "524288 0\n"},
      {512ull << 20, true, "524288 0\n"},
      {std::nullopt, false, inherited + "\n"},
  };
  for (const auto& c : cases) {
    ChildSpec cmd = sh(c.space ? "echo \"$(ulimit -v) $(ulimit -c)\"" : "ulimit -v");
    cmd.max_address_space = c.space;
    cmd.die_with_parent = c.die_with_parent;
    EXPECT_EQ(run(cmd).out, c.out) << c.die_with_parent;
  }
}

// A detached child belongs to nobody here: no pid to wait for, not our child, and it outlives
// the call; its exec failure still comes back.
TEST(ChildProcess, DetachedChildIsNotOurs) {
  const test_support::TempDir made("lunso-child");
  const fs::path out = made / "child_detached";
  // The text goes to a side file that is then renamed, so the polling reader finds either no file
  // or a complete one. $0 is the path appended to argv below.
  ChildSpec cmd = sh("sleep 0.2; echo \"$PPID\" > \"$0.new\"; mv \"$0.new\" \"$0\"");
  cmd.argv.push_back(out.string());
  cmd.detached = true;
  auto child = spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->pid, -1);
  errno = 0;
  // Asks about any child at all, so it holds only if earlier tests have reaped theirs. With a
  // child still running the call would return 0, not -1.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours is left to reap
  EXPECT_EQ(errno, ECHILD);
  std::string parent;
  // Waits up to 250 times 20 ms, 5 s in all, as a detached child offers nothing else to wait on.
  for (int i = 0; i < 250 && parent.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream(out) >> parent;
  }
  ASSERT_FALSE(parent.empty()) << "the detached child never wrote";
  EXPECT_NE(parent, std::to_string(getpid()));

  ChildSpec missing;
  missing.program = "/nonexistent/program";
  missing.detached = true;
  EXPECT_EQ(spawn(missing).error(), ENOENT);
  // A child cut loose from this process cannot also be tied to its end, so the pair is refused.
  ChildSpec both = sh("true");
  both.detached = true;
  both.die_with_parent = true;
  EXPECT_EQ(spawn(both).error(), EINVAL);
}

// The starter of children with a parent-death signal: the signal comes when the thread that
// started the child ends, and the child starts with no signal blocked and SIGPIPE not ignored,
// whatever the starting thread had.
TEST(ChildProcess, ParentDeathSignalAndCleanSignalState) {
  pid_t pid = -1;
  std::thread([&] {
    ChildSpec cmd;
    cmd.program = "/bin/sleep";
    cmd.argv = {"sleep", "30"};
    cmd.die_with_parent = true;
    auto child = spawn(cmd);
    // A failed ASSERT leaves only this lambda. The pid then stays -1, and the check after the join
    // stops the test before it waits on it.
    ASSERT_TRUE(child.has_value());
    pid = child->pid;
  }).join();
  ASSERT_GT(pid, 0);
  auto status = wait_child(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;

  struct sigaction ignore {}, old_pipe {};
  // Ignored signals and the signal mask both pass through exec, so a child would inherit them
  // unless its starter resets them. The disposition belongs to the whole process and is put back
  // at the end of the test.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "with a parent-death signal" : "posix_spawn");
    std::string status_text;
    std::thread([&] {
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      // The mask belongs to this thread alone and goes with it, so the test's own thread keeps its
      // mask.
      pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
      ChildSpec cmd;
      cmd.program = "/bin/cat";
      cmd.argv = {"cat", "/proc/self/status"};
      cmd.die_with_parent = watched;
      status_text = run(cmd).out;
    }).join();
    auto field = [&](const std::string& name) {
      const auto at = status_text.find("\n" + name + ":\t");
      // A missing field reads as all ones, which fails both checks below.
      if (at == std::string::npos) return ~0ULL;
      // The 3 added to the name's length skips the line feed, the colon and the tab; then come 16
      // hex digits, a 64-bit mask.
      return std::stoull(status_text.substr(at + name.size() + 3, 16), nullptr, 16);
    };
    EXPECT_EQ(field("SigBlk"), 0u);
    // Signal n has bit n - 1 in the mask: SIGPIPE is 13 on Linux, so bit 12, 0x1000.
    EXPECT_EQ(field("SigIgn") & (1ULL << (SIGPIPE - 1)), 0u);
  }
  sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(ChildProcess, LimitLeavesASlowChildAlone) {
  auto start = std::chrono::steady_clock::now();
  auto out = run_to_end(sh("sleep 2"), 1024, 200ms);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), ETIMEDOUT);
  // Far below the child's 2 s, so the call returned at its limit and did not wait for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  auto quick = run_to_end(sh("echo hi"), 1024, 5000ms);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->out, "hi\n");
}

// Dead or a zombie nobody has reaped yet: either way it runs no more.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may hold spaces or a ")" itself, so the last one
  // counts. The state letter is two places on, as the Z in "123 (sleep) Z". No text at all means
  // the process is gone.
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

TEST(ChildProcess, LimitCanKillTheGroupAndKeepWhatWasWritten) {
  // The second line written is the pid of the background sleep, which only a kill of the whole
  // group can reach.
  ChildSpec cmd = sh("echo first; sleep 30 & echo $!; sleep 30");
  EXPECT_EQ(run_to_end(cmd, 1024, 200ms, OnLimit::KillGroup).error(), EINVAL) << "not its own group";
  cmd.new_group = true;
  auto start = std::chrono::steady_clock::now();
  auto out = run_to_end(cmd, 1024, 300ms, OnLimit::KillGroup);
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(out->timed_out);
  EXPECT_TRUE(WIFSIGNALED(out->status));
  ASSERT_TRUE(out->out.starts_with("first\n")) << out->out;
  // "first\n" is 6 characters, so the number starts at 6; stoi stops at the line feed.
  const pid_t background = std::stoi(out->out.substr(6));
  // The background process is the shell's child, not ours, so its end can only be polled for.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!ended(background) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(background)) << "what the child started in its group still runs";

  auto quick = run_to_end(sh("echo hi"), 1024, 5000ms, OnLimit::KillGroup);
  // The group is demanded from the start, even of a child that would finish well within its limit.
  EXPECT_EQ(quick.error(), EINVAL);
  ChildSpec own = sh("echo hi");
  own.new_group = true;
  quick = run_to_end(own, 1024, 5000ms, OnLimit::KillGroup);
  ASSERT_TRUE(quick.has_value());
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->out, "hi\n");
}

// 300000 bytes are more than a pipe holds by default. If reading stopped at the cap, head could
// not finish normally; exit code 0 shows that the rest was read and dropped.
TEST(ChildProcess, OutputPastTheCapIsDrained) {
  Output out = [] {
    auto r = run_to_end(sh("head -c 300000 /dev/zero"), 1000);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Output{});
  }();
  EXPECT_EQ(out.out.size(), 1000u);
  EXPECT_EQ(exit_code(out.status), 0);
}

// The lines of a pipe fed by another thread, as read_lines hands them on.
std::vector<std::string> lines_of(const std::string& output, std::size_t max_line, std::size_t stop_after = SIZE_MAX,
                                  LinesEnd* end = nullptr) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Written from a second thread because a pipe holds only so much: a long output written before
  // reading began would block.
  std::thread writer([fd = p[1], output] {
    (void)write_fully(fd, output.data(), output.size());
    ::close(fd);
  });
  std::vector<std::string> lines;
  LinesEnd how = read_lines(p[0], max_line, [&](std::string_view line) {
    lines.emplace_back(line);
    // The line that reaches stop_after is kept before false ends the reading.
    return lines.size() < stop_after;
  });
  ::close(p[0]);
  writer.join();
  if (end) *end = how;
  return lines;
}

// A bound of 4 drops "abcde" whole and goes on with "xy". It also drops "abcd\r", as the carriage
// return is counted before it is stripped. Only a carriage return right before a line feed is
// stripped, so the unfinished "c\r" keeps its own.
TEST(ReadLines, SplitsAndDropsLinesPastTheBound) {
  const std::string long_line(20000, 'x');  // spans several reads
  struct Case {
    const char* name;
    std::string output;
    std::size_t max_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"terminators", "a\r\nb\n\nc\r", SIZE_MAX, {"a", "b", "", "c\r"}},
      {"a final line feed starts no line", "a\n", SIZE_MAX, {"a"}},
      {"nothing", "", SIZE_MAX, {}},
      {"long lines without a bound", long_line + "\n" + long_line, SIZE_MAX, {long_line, long_line}},
      {"exactly the bound", "abcd\nabcde\nxy", 4, {"abcd", "xy"}},
      {"a carriage return counts", "abcd\r\nab\r\n", 4, {"ab"}},
      {"past the bound across reads", long_line + "\nnext\n" + long_line, 19999, {"next"}},
      {"at the bound across reads", long_line + "\n", 20000, {long_line}},
  };
  for (const auto& c : cases) {
    // Begins at a value other than the expected one, so that the check cannot pass by the initial
    // value.
    LinesEnd end = LinesEnd::ReadError;
    EXPECT_EQ(lines_of(c.output, c.max_line, SIZE_MAX, &end), c.lines) << c.name;
    EXPECT_EQ(end, LinesEnd::Eof) << c.name;
  }
  LinesEnd end = LinesEnd::Eof;
  EXPECT_EQ(lines_of("a\nb\nc\n", SIZE_MAX, 2, &end), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(end, LinesEnd::Stopped);
  // Reading from descriptor -1 fails at once, which must not be taken for the end of the output.
  EXPECT_EQ(read_lines(-1, SIZE_MAX, [](std::string_view) { return true; }), LinesEnd::ReadError);
}

}  // namespace
}  // namespace lunso::base
