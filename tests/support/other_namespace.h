#pragma once
// A neighbour with a mount namespace of its own, as any program of this user that may make one
// (a sandbox) has: a forked child in new user and mount namespaces that shows another folder
// over a path by a bind mount, then waits. Through /proc/<pid>/root, files of that namespace
// are reached from ours, and the system names them as that namespace sees them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lunso::test_support {

class OtherNamespace {
 public:
  // In the child's namespace, the folder `over` shows the folder `shown`.
  OtherNamespace(const std::string& shown, const std::string& over) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      // Only system calls from here on: the parent may have had threads.
      ::close(ready[0]);
      ::close(hold[1]);
      char answer = 'n';
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount(shown.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        answer = 'y';
      }
      (void)!::write(ready[1], &answer, 1);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    m_hold = hold[1];
    char answer = 'n';
    if (m_pid > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y') m_ready = true;
    ::close(ready[0]);
  }
  ~OtherNamespace() {
    if (m_hold >= 0) ::close(m_hold);  // the child's cue to end
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  OtherNamespace(const OtherNamespace&) = delete;
  OtherNamespace& operator=(const OtherNamespace&) = delete;

  // False where the system lets no namespace be made.
  bool ready() const { return m_ready; }

  // `path` (absolute) as the child's namespace sees it, reached from ours.
  std::string seen_from_here(const std::string& path) const { return "/proc/" + std::to_string(m_pid) + "/root" + path; }

 private:
  pid_t m_pid = -1;
  int m_hold = -1;
  bool m_ready = false;
};

inline constexpr const char* kNoNamespaces = "the system lets no user and mount namespace be made";

} // namespace lunso::test_support
