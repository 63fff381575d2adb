// Installing through a stand-in pkexec, and the restart script with the real flock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "desktop/os/linux/update/update_install.h"
#include "dispatch/headless_app.h"
#include "support/temp_dir.h"
#include "support/temp_file.h"

namespace lunso::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the installer and the restart script for real, with small shell scripts in place of pkexec
// and of the new program. The Install tests hand install_update a package, let the fake pkexec
// record what it received, and compare the outcome, the log and the files left behind. The Restart
// tests call start_restart_script directly and learn from a marker file when the new program ran.
// Both fixtures describe the surroundings in an InstallContext, so paths, process id and waiting
// time are chosen by the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const std::string& path, const std::string& text) {
  // The unnamed stream is destroyed at the end of this statement, so the text is written and the
  // file closed before the mode changes or anything executes it.
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

// Pins the length, the opening and the ending. An empty first argument skips the flock branch, and
// the third argument is the program that replaces the shell.
TEST(RestartScript, IsTheFixedText) {
  EXPECT_EQ(kRestartScript.size(), 170u);
  EXPECT_TRUE(kRestartScript.starts_with("\nif [ -n \"$1\" ]; then\n  flock"));
  EXPECT_TRUE(kRestartScript.ends_with("fi\nexec \"$3\"\n"));
}

TEST(LastLines, KeepsTheLastFiveInOrder) {
  // A final newline adds no empty line, seven lines keep 3 to 7, and a byte that is not UTF-8
  // becomes the replacement character U+FFFD.
  struct Case {
    const char* output;
    const char* joined;
  } cases[] = {
      {"", ""},
      {"one\n", "one"},
      {"one\ntwo", "one | two"},
      {"1\n2\n3\n4\n5\n6\n7\n", "3 | 4 | 5 | 6 | 7"},
      {"E: bad \xff package\n", "E: bad \xEF\xBF\xBD package"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.output, 5), c.joined) << c.output;
}

// A stand-in pkexec that records its arguments and the package it was handed, writes six lines
// of errors and ends as $STUB_END says.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tmp = m_dir.path() + "/tmp";
    fs::create_directory(m_tmp);
    // The package is the seventh argument, after apt-get's path and its five options and words. It
    // is copied and its modes noted while the script runs, because install_update removes the
    // download before returning. Six error lines are one more than the log keeps, and "progress"
    // goes to standard output, which must not show up among them.
    write_script(m_dir.path() + "/pkexec",
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$@\" > \"" + m_dir.path() + "/args\"\n"
                 "/bin/cp \"$7\" \"" + m_dir.path() + "/seen.deb\"\n"
                 "/bin/stat -c '%a' \"$7\" \"${7%/*}\" > \"" + m_dir.path() + "/modes\"\n"
                 "for i in 1 2 3 4 5 6; do echo \"E: line $i\" >&2; done\n"
                 "echo progress\n"
                 "case \"$STUB_END\" in kill) kill -9 $$;; *) exit \"$STUB_END\";; esac\n");
    base::log::set_sink([this](base::log::Level, std::string_view text) {
      // Guards m_log in case a message is logged from another thread while a test reads it.
      std::lock_guard lock(m_mutex);
      m_log.emplace_back(text);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to be gone before m_log and m_mutex are destroyed.
    base::log::set_sink({});
    unsetenv("STUB_END");
  }

  InstallContext context() {
    InstallContext c;
    // The restart script starts this path after a successful install, so it is a program that
    // exits at once. The process id 4242 reappears in the name of the temporary folder.
    c.installed = "/bin/true";
    c.tmpdir = m_tmp;
    c.pkexec = m_dir.path() + "/pkexec";
    c.apt_get = "/usr/bin/apt-get";
    c.restart_wait = "0";
    c.pid = 4242;
    return c;
  }
  // Returns a copy, so the caller can search it without holding the lock.
  std::vector<std::string> log() {
    std::lock_guard lock(m_mutex);
    return m_log;
  }

  test_support::TempDir m_dir{"lunso-install"};
  std::string m_tmp;
  std::mutex m_mutex;
  std::vector<std::string> m_log;
};

TEST_F(Install, StatusesOfThePackageTool) {
  const update::Release release{"0.2.0", "", "", "", ""};
  // An exit of 126 is neither an error nor a reason to quit: the install returns an outcome other
  // than Exiting. The row's empty log text skips the log check.
  struct Case {
    const char* end;
    std::string result;  // "exiting", "password" or the error
    std::string logged;
  } cases[] = {
      {"0", "exiting", "[update] 0.2.0 installed; restarting"},
      {"126", "password", ""},
      {"127", "pkexec: not authorized (or no polkit authentication agent)",
       "[update] pkexec: not authorized (or no polkit authentication agent): E: line 2 | E: line 3 | E: line 4 | E: line 5 | "
       "E: line 6"},
      {"100", "apt-get exited with 100",
       "[update] apt-get exited with 100: E: line 2 | E: line 3 | E: line 4 | E: line 5 | E: line 6"},
      {"kill", "apt-get was stopped by a signal",
       "[update] apt-get was stopped by a signal: E: line 2 | E: line 3 | E: line 4 | E: line 5 | E: line 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    // Must be set before the install, since the script inherits it from this process.
    setenv("STUB_END", c.end, 1);
    // A fresh app for each row, or the exit status set by the "0" row would still be there for the
    // failures.
    dispatch::HeadlessApp app;
    auto r = install_update(app, release, test_support::file_holding("deb bytes"), context());
    std::string got = !r ? r.error() : *r == update::InstallOutcome::Exiting ? "exiting" : "password";
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(app.exit_status(), got == "exiting" ? std::optional<int>(0) : std::nullopt);
    // The script wrote one argument per line. The name after "4242-" is left open, so only the
    // text before it and the package's file name are compared.
    auto args = read_file(m_dir.path() + "/args");
    EXPECT_TRUE(args.starts_with("/usr/bin/apt-get\ninstall\n-y\n--no-remove\n-o\nDPkg::Lock::Timeout=120\n" + m_tmp +
                                 "/lunso-update-4242-"))
        << args;
    EXPECT_TRUE(args.ends_with("/lunso_0.2.0_amd64.deb\n")) << args;
    EXPECT_EQ(read_file(m_dir.path() + "/seen.deb"), "deb bytes");
    // The package must be readable and its folder passable for other users; the first line is the
    // file's mode, the second its folder's.
    EXPECT_EQ(read_file(m_dir.path() + "/modes"), "644\n755\n");
    // Nothing of the download stays behind.
    EXPECT_TRUE(fs::is_empty(m_tmp));
    if (!c.logged.empty()) {
      auto lines = log();
      // m_log keeps the messages of earlier rows too, which does no harm because each expected
      // text differs.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end()) << (lines.empty() ? "" : lines.back());
    }
  }
}

TEST_F(Install, FailuresBeforeThePackageTool) {
  const update::Release release{"0.2.0", "", "", "", ""};
  dispatch::HeadlessApp app;

  InstallContext not_deb = context();
  not_deb.installed.reset();
  // One descriptor serves all three attempts; none of them gets as far as running a package tool.
  const base::Fd package = test_support::file_holding("x");
  EXPECT_EQ(install_update(app, release, package, not_deb).error(), "not installed from a .deb");

  InstallContext no_tmp = context();
  no_tmp.tmpdir = m_dir.path() + "/missing";
  auto r = install_update(app, release, package, no_tmp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(m_dir.path() + "/missing/lunso-update-4242-")) << r.error();
  EXPECT_TRUE(r.error().ends_with(": No such file or directory (os error 2)")) << r.error();
  // The script writes this file first, so its absence shows pkexec was never started.
  EXPECT_FALSE(fs::exists(m_dir.path() + "/args"));

  InstallContext no_pkexec = context();
  no_pkexec.pkexec = m_dir.path() + "/no-pkexec";
  r = install_update(app, release, package, no_pkexec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), m_dir.path() + "/no-pkexec: No such file or directory (os error 2)");
  // By now the download had its own folder under m_tmp; a pkexec that cannot be started must still
  // leave nothing there.
  EXPECT_TRUE(fs::is_empty(m_tmp));
  EXPECT_FALSE(app.exit_status());
}

// The package's path reaches apt-get as an argument: a TMPDIR that is not absolute (one that
// reads as an option, say) is not used for it.
TEST(InstallContext, TheTemporaryFolderIsAbsolute) {
  const char* saved = std::getenv("TMPDIR");
  // Copied, because setenv and unsetenv may invalidate the pointer getenv returned. The optional
  // also keeps an unset variable apart from an empty one when it is put back.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* used;
  } cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"-oX=1", "/tmp"}, {"rel/dir", "/tmp"}, {"/var/tmp", "/var/tmp"}};
  for (const auto& c : cases) {
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(process_install_context().tmpdir, c.used) << (c.tmpdir ? c.tmpdir : "unset");
  }
  if (before) {
    setenv("TMPDIR", before->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// The restart script: the new program waits for the lock (or the old process), starts with no
// descriptor but its standard three, and starts anyway once the wait runs out.
class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    m_marker = m_dir.path() + "/started";
    m_exe = m_dir.path() + "/new-version";
    // The started program's own descriptors, listed by ls (which adds one for its listing).
    write_script(m_exe, "#!/bin/sh\nexec /bin/ls /proc/self/fd > \"" + m_marker + "\"\n");
    m_lock = m_dir.path() + "/lock";
  }
  // The shell creates the marker empty before ls writes to it, so existing is not enough; it must
  // have content.
  bool started_within(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(m_marker) && !read_file(m_marker).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Without a lock path the script waits for the process id instead.
  InstallContext context(std::optional<std::string> lock, pid_t pid, const char* wait) {
    InstallContext c;
    c.installed = m_exe;
    c.lock_path = std::move(lock);
    c.pid = pid;
    c.restart_wait = wait;
    return c;
  }

  test_support::TempDir m_dir{"lunso-install"};
  std::string m_marker, m_exe, m_lock;
};

TEST_F(Restart, StartsOnceTheLockIsFreeHoldingOnlyTheStandardDescriptors) {
  int lock = open(m_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // A descriptor this process leaks by mistake must not reach the script either.
  int leaked = dup2(lock, 90);
  ASSERT_EQ(leaked, 90);
  ASSERT_TRUE(start_restart_script(context(m_lock, getpid(), "10")));
  // The lock is released only when both descriptors are closed, so this one goes first and the
  // close of lock below is what frees it.
  close(leaked);
  EXPECT_FALSE(started_within(600ms));
  close(lock);
  // The script may wait 10 seconds, but this limit ends about 5.6 seconds after the start, so a
  // pass means the freed lock, not the timeout, let the program start.
  ASSERT_TRUE(started_within(5s));
  EXPECT_EQ(read_file(m_marker), "0\n1\n2\n3\n");
}

TEST_F(Restart, StartsAnywayWhenTheWaitRunsOut) {
  int lock = open(m_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // Taken before the script starts, so the measured time covers its whole one-second wait; 900ms
  // leaves some slack. The lock stays held until the end, so only the timeout can explain the
  // start.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_restart_script(context(m_lock, getpid(), "1")));
  ASSERT_TRUE(started_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  close(lock);
}

TEST_F(Restart, WithoutLockWaitsForTheOldProcess) {
  pid_t old = fork();
  if (old == 0) {
    pause();
    // Ends the child without running the test program's exit handlers.
    _exit(0);
  }
  ASSERT_GT(old, 0);
  ASSERT_TRUE(start_restart_script(context(std::nullopt, old, "10")));
  EXPECT_FALSE(started_within(500ms));
  kill(old, SIGKILL);
  // Until it is reaped, the killed child stays a zombie whose process id still exists, and the
  // script could go on seeing it as running.
  waitpid(old, nullptr, 0);
  EXPECT_TRUE(started_within(3s));
}

} // namespace
} // namespace lunso::os
