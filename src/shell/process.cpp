#include "shell/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lunso::shell {

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

// `exec_failure`: whether a program that cannot be started counts as a failure, or only a
// process that cannot be created.
std::expected<void, int> start_detached(const std::string& path, const std::vector<std::string>& argv,
                                        DetachedOptions options, bool exec_failure) {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(path.c_str()));
  args.push_back(nullptr);

  // The program reports a failed exec through this pipe; a successful exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);

  // The intermediate child exits at once, so the program is never this process's child
  // (nobody needs to reap it) and survives our exit.
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int e = errno;
        (void)!write(report[1], &e, sizeof e);
      }
      _exit(grandchild < 0 ? 1 : 0);
    }
    close(report[0]);
    if (options.own_group) setpgid(0, 0);
    if (options.null_streams) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
      }
    }
    // Everything past the standard three goes, except the report pipe, which closes at exec.
    const unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 3) syscall(SYS_close_range, 3U, keep - 1, 0U);
    syscall(SYS_close_range, keep + 1, ~0U, 0U);
    execv(path.c_str(), args.data());
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int failure = 0;
  ssize_t n;
  while ((n = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  const bool reported = n == static_cast<ssize_t>(sizeof failure);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(reported ? failure : ECHILD);
  if (reported && exec_failure) return std::unexpected(failure);
  return {};
}

} // namespace

bool spawn_detached(const std::string& path, const std::vector<std::string>& argv) {
  return start_detached(path, argv, DetachedOptions{}, false).has_value();
}

std::expected<void, int> spawn_detached(const std::string& path, const std::vector<std::string>& argv,
                                        DetachedOptions options) {
  return start_detached(path, argv, options, true);
}

} // namespace lunso::shell
