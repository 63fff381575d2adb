#include "shell/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

std::string read_when_written(const std::string& path, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("END") != std::string::npos) return text;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}


} // namespace

TEST(Process, CurrentArguments) {
  auto args = lunso::shell::current_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with("/shell_tests")) << args[0];
}

// The restarted program gets exactly the arguments it had, bytes unchanged, and starts clean:
// no inherited descriptors and SIGPIPE at its default although this process ignores it.
TEST(Process, SpawnedProgramGetsItsArgumentsAndACleanStart) {
  lunso::test_support::TempDir made("lunso-process");
  const std::string& dir = made.path();
  std::string out = dir + "/out";
  // Deliberately without close-on-exec, and numbered well above what `ls` opens for itself.
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaked = dup2(opened, 100);
  close(opened);
  ASSERT_EQ(leaked, 100);
  auto previous = std::signal(SIGPIPE, SIG_IGN);

  std::string script =
      "exec > \"$0\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
      "ls /proc/self/fd | tr '\\n' ' '; echo; grep SigIgn /proc/self/status; echo END";
  std::vector<std::string> argv = {"sh", "-c", script, out, "plain", "with space", "", "\xff\xfe-not-utf8", "--mcp"};
  ASSERT_TRUE(lunso::shell::spawn_detached("/bin/sh", argv));
  std::signal(SIGPIPE, previous);
  close(leaked);

  std::string text = read_when_written(out);
  ASSERT_FALSE(text.empty()) << "the program never wrote its report";
  EXPECT_NE(text.find("[plain]\n[with space]\n[]\n[\xff\xfe-not-utf8]\n[--mcp]\n"), std::string::npos) << text;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (line.starts_with("[")) std::getline(lines, line);
  // `ls` itself holds one descriptor for the listing: 0, 1, 2 and that one.
  std::istringstream fds(line);
  int fd = 0, count = 0;
  while (fds >> fd) {
    ++count;
    EXPECT_NE(fd, leaked) << "an inherited descriptor survived: " << line;
  }
  EXPECT_LE(count, 4) << line;
  std::getline(lines, line);
  ASSERT_TRUE(line.starts_with("SigIgn:")) << line;
  unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE is still ignored in the child: " << line;
}

// The restart script's start: a group of its own, /dev/null for its streams, and a program
// that cannot be started reported to the caller (the restart at exit ignores it).
TEST(Process, DetachedWithOwnGroupAndNullStreams) {
  lunso::test_support::TempDir made("lunso-process");
  const std::string& dir = made.path();
  std::string out = dir + "/out";
  std::string script =
      "exec 3> \"$0\"; echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" >&3; "
      "for f in 0 1 2; do l=$(readlink /proc/$$/fd/$f); echo \"$l\" >&3; done; echo END >&3";
  auto started = lunso::shell::spawn_detached("/bin/sh", {"sh", "-c", script, out},
                                              lunso::shell::DetachedOptions{true, true});
  ASSERT_TRUE(started);
  std::string text = read_when_written(out);
  std::istringstream lines(text);
  std::string pid, group;
  lines >> pid >> group;
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid, group) << text;
  EXPECT_NE(group, std::to_string(getpgrp()));
  EXPECT_NE(text.find("/dev/null\n/dev/null\n/dev/null\nEND"), std::string::npos) << text;

  for (auto options : {lunso::shell::DetachedOptions{}, lunso::shell::DetachedOptions{true, true}}) {
    auto missing = lunso::shell::spawn_detached("/nonexistent/lunso", {"lunso"}, options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
  }
}
