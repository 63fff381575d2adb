/*
 * Runs real processes to check how children are started, queried under a time limit and killed
 * together with their process group. The scripts write pids to files or to their output, and the
 * tests check those pids for life, group leadership or the signal that ended them. The last test
 * runs this same binary again with a marker argument; the initialiser of a constant picks that up
 * and turns the second process into an application that can be killed without ending the test run.
 */
#include "desktop/agent/spawner.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "desktop/agent/agent_test_support.h"
#include "support/process_memory.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::alive;
using testing::gone_within;
using testing::wait_for_file;

// Started as "--agent-killed-app FOLDER", this test program plays an application that is then
// killed: it starts one child through the spawner and one through `run_status`, writes both pids
// and waits to be killed.
const bool kAppMode = [] {
  // During static initialisation there is no argc or argv to use yet, so the arguments come from
  // /proc/self/cmdline, where a NUL ends each one.
  std::ifstream in("/proc/self/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  // For "app\0--agent-killed-app\0/d\0" `start` moves from 0 to 4, then 23, then 26, which is the
  // size and ends the loop.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    argv.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A normal test run leaves here and goes on to main.
  if (argv.size() < 3 || argv[1] != "--agent-killed-app") return false;
  const std::string dir = argv[2];
  base::ChildSpec spawned;
  spawned.program = "/bin/sleep";
  spawned.argv = {"sleep", "1000"};
  spawned.new_group = true;
  auto child = linux_spawner::spawn(spawned);
  // `run_status` blocks for as long as its child sleeps, so it needs its own thread for the lines
  // below to run.
  std::thread([dir] {
    base::ChildSpec probe;
    probe.program = "/bin/sh";
    // The rename makes `probe` appear with the pid already in it, and exec keeps that pid for the
    // sleep.
    probe.argv = {"sh", "-c", "echo $$ > " + dir + "/probe.tmp; /bin/mv " + dir + "/probe.tmp " + dir + "/probe; exec /bin/sleep 1000"};
    (void)run_status(probe, 1000s);
  }).detach();
  // A failed spawn writes -1, which the test's check for a positive pid reports.
  std::ofstream(dir + "/spawned") << (child ? child->pid : -1) << "\n";
  // `pause` returns after a handled signal, hence the loop. The initialiser does not end, so main
  // is not reached in this mode.
  for (;;) ::pause();
}();

pid_t wait_pid(const std::string& file) { return std::stoi(wait_for_file(file)); }

TEST(Spawner, StartsChildrenInOrderFromManyThreads) {
  FakeTools fake;
  // Prints the pid and the group id, such as "4711 4711". Blanks that ps may put before the number
  // survive the quotes, and std::stoi skips them.
  std::string tool = fake.tool("t", "echo \"$$ $(/bin/ps -o pgid= -p $$)\"");
  auto run_one = [&] {
    auto cmd = fake.command(tool);
    cmd.in = base::Stdio::Null;
    cmd.err = base::Stdio::Null;
    auto child = linux_spawner::spawn(cmd);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    if (!child) return -1;
    // Reading one byte less than the zeroed buffer holds keeps a closing NUL for the string made
    // from it.
    char buf[64] = {};
    (void)::read(child->out.get(), buf, sizeof buf - 1);
    (void)base::wait_child(child->pid);
    // The child leads its own group.
    std::string text(buf);
    auto space = text.find(' ');
    EXPECT_EQ(text.substr(0, space), std::to_string(child->pid));
    EXPECT_EQ(std::stoi(text.substr(space + 1)), child->pid);
    return static_cast<int>(child->pid);
  };
  // Without std::launch::async the call could be deferred until `get`, and the two starts would
  // run one after the other.
  auto a = std::async(std::launch::async, run_one);
  auto b = std::async(std::launch::async, run_one);
  int pa = a.get(), pb = b.get();
  EXPECT_GT(pa, 0);
  EXPECT_GT(pb, 0);
  EXPECT_NE(pa, pb);
}

TEST(Spawner, StartErrorsComeBackAsSystemTextsAndServingGoesOn) {
  FakeTools fake;
  struct Case {
    const char* name;
    base::ChildSpec cmd;
    std::string error;
  } cases[] = {
      {"missing program", fake.command(fake.bin() + "/absent"), "No such file or directory (os error 2)"},
      {"NUL in an argument", fake.command("/bin/true"), "Invalid argument (os error 22)"},
      {"NUL in a variable", fake.command("/bin/true"), "Invalid argument (os error 22)"},
      {"missing folder", fake.command("/bin/true"), "No such file or directory (os error 2)"},
  };
  // The length is passed because a plain literal would end at the NUL. exec takes C strings, so
  // the program would see just "a"; the start has to refuse instead.
  cases[1].cmd.argv.push_back(std::string("a\0b", 3));
  // `env` is used without a check, so this relies on `fake.command` having set one.
  cases[2].cmd.env->push_back(std::string("X=a\0b", 5));
  cases[3].cmd.dir = fake.root() + "/nowhere";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = linux_spawner::spawn(c.cmd);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
  }
  auto ok = linux_spawner::spawn(fake.command("/bin/true"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(base::wait_child(ok->pid).has_value());
}

TEST(Spawner, KillTreeReachesGrandchildren) {
  FakeTools fake;
  std::string tool = fake.tool("t", "/bin/sleep 1000 & echo $! > \"$T/gc\"; exec /bin/sleep 1000");
  auto child = linux_spawner::spawn(fake.command(tool));
  ASSERT_TRUE(child.has_value());
  // Waiting for the pid file makes sure the grandchild exists before the kill.
  pid_t grandchild = wait_pid(fake.path("gc"));
  kill_tree_of(static_cast<std::uint32_t>(child->pid));
  auto status = base::wait_child(child->pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // The grandchild is not a child of this process and cannot be waited for, so the test watches
  // for its pid to disappear.
  EXPECT_TRUE(gone_within(grandchild));
}

TEST(Spawner, EndTreeNeverWaitsForTheWaiter) {
  FakeTools fake;
  std::string tool = fake.tool("t", "exec /bin/sleep 1000");
  // While another thread waits for the exit, only the group kill runs.
  auto child = linux_spawner::spawn(fake.command(tool));
  ASSERT_TRUE(child.has_value());
  auto shared = std::make_shared<SharedChild>(child->pid);
  std::promise<void> locked;
  auto waiter = std::async(std::launch::async, [&] {
    // The mutex stays locked for the whole wait, and the wait ends when the child dies. If
    // `end_tree` needed this mutex before its kill, both threads would hang.
    std::lock_guard lock(shared->mutex);
    locked.set_value();
    return shared->process.wait();
  });
  // Before this point the waiter may not hold the mutex yet, and the contended case would go
  // untested.
  locked.get_future().wait();
  end_tree(shared, static_cast<std::uint32_t>(child->pid));
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto status = waiter.get();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));

  // After the wait: the group kill finds nothing and the handle sends no signal.
  end_tree(shared, static_cast<std::uint32_t>(child->pid));
  // The first wait has already collected the exit status, so a second one has nothing to return.
  EXPECT_FALSE(shared->process.wait().has_value());
}

TEST(RunStatus, AnswersStatusAndOutputWithinTheLimit) {
  FakeTools fake;
  struct Case {
    const char* name;
    std::string program;
    std::chrono::milliseconds limit;
    // The bool tells whether the exit status was 0, and the text is stdout alone, without the
    // "noise" from stderr. The invalid byte \377 comes back as U+FFFD. A tool that cannot start or
    // runs past the limit gives nullopt.
    StatusAnswer answer;
    // The slow tool would need 3 s, so an answer in under 2 s shows that the 300 ms limit ended
    // the call.
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"word and status 1", fake.tool("word", "echo word; echo noise >&2; exit 1"), 10s,
       std::pair<bool, std::string>{false, "word\n"}, 5s},
      {"status 0, invalid UTF-8", fake.tool("bad", "printf 'a\\377'"), 10s,
       std::pair<bool, std::string>{true, "a\xEF\xBF\xBD"}, 5s},
      {"missing program", fake.bin() + "/absent", 10s, std::nullopt, 2s},
      {"past the limit", fake.tool("slow", "exec /bin/sleep 3"), 300ms, std::nullopt, 2s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ChildSpec cmd;
    cmd.program = c.program;
    cmd.env = std::vector<std::string>{"PATH=" + fake.bin()};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_status(cmd, c.limit), c.answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.at_most);
  }
}

// A shell line starting `program` in the background once it has noted its pid beside the tool's.
std::string grandchild(const std::string& program) {
  // Single quotes leave `$$` to the inner shell, which therefore notes its own pid; `>>` keeps the
  // line the tool wrote first.
  return "/bin/sh -c 'echo $$ >> \"$T/pids\"; exec " + program + "' &";
}

// A tool that writes without end, or one that hangs silently, is ended with everything it
// started at the output bound or the limit: the answer is nothing, memory stays flat, and no
// process or thread of the query is left once it has answered.
TEST(RunStatus, EndsTheToolsGroupAtTheOutputBoundOrTheLimit) {
  FakeTools fake;
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"endless output", "echo $$ > \"$T/pids\"; exec /bin/cat /dev/zero", 5s},
      {"endless output from a grandchild", "echo $$ > \"$T/pids\"; " + grandchild("/bin/cat /dev/zero") + " wait", 5s},
      {"silent", "echo $$ > \"$T/pids\"; " + grandchild("/bin/sleep 1000") + " wait", 500ms},
  };
  // VmHWM is a peak, so an earlier, higher value could hide new growth. The memory check is
  // skipped when the peak cannot be reset.
  const bool reset = test_support::reset_memory_peak();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fake.path("pids").c_str());
    base::ChildSpec cmd = fake.command(fake.tool("t", c.body));
    const std::size_t threads = testing::thread_count();
    const std::size_t peak = test_support::memory_bytes("VmHWM");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_status(cmd, c.limit), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 2s);
    if (reset) {
      EXPECT_LT(test_support::memory_bytes("VmHWM") - peak, 16u << 20);
    }
    EXPECT_EQ(testing::thread_count(), threads);
    // A wait of 0 ms means the file must already be there once `run_status` has answered.
    std::istringstream pids(wait_for_file(fake.path("pids"), 0ms));
    int count = 0;
    for (long pid; pids >> pid; ++count) EXPECT_TRUE(gone_within(pid, 1s)) << pid;
    // An empty pid file would let the loop above pass without checking a single process.
    EXPECT_GT(count, 0);
  }
}

TEST(Spawner, SpawnedChildrenDieWithTheApplicationProbesDoNot) {
  FakeTools fake;
  base::ChildSpec app;
  app.program = "/proc/self/exe";
  app.argv = {"app", "--agent-killed-app", fake.root()};
  app.out = base::Stdio::Null;
  auto started = base::spawn(app);
  ASSERT_TRUE(started.has_value());
  pid_t spawned = wait_pid(fake.path("spawned"));
  pid_t probe = wait_pid(fake.path("probe"));
  ASSERT_GT(spawned, 0);
  // Without this check a child that had died early would pass the test below.
  ASSERT_TRUE(alive(spawned));
  ::kill(started->pid, SIGKILL);
  (void)base::wait_child(started->pid);
  EXPECT_TRUE(gone_within(spawned));
  // The spawned child is already gone here, so the probe has outlived it. Nothing else would end
  // its sleep soon, hence the kill that follows.
  EXPECT_TRUE(alive(probe));
  ::kill(probe, SIGKILL);
}

} // namespace
} // namespace lunso::agent
