#pragma once
// The system calls a piece of code makes, in order: it runs in a forked child that this process
// traces, one stop at each call's entry. For tests about what reaches the disk in which order
// (a flush before and after a rename), which no file left behind can show.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

namespace lunso::test_support {

struct Syscall {
  long number = 0;
  unsigned long long first = 0;  // the first argument
};

// Runs `body` in a child and answers the calls it made after it started, or nothing when the
// child could not be traced or did not end with status 0 (`body` failing ends it with 1).
inline std::optional<std::vector<Syscall>> trace_syscalls(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return std::nullopt;
  // The child goes with this process, whatever happens to it.
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  std::vector<Syscall> calls;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, deliver) != 0) break;
    if (::waitpid(child, &status, 0) != child) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    deliver = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // an ordinary signal: handed on
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) continue;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      calls.push_back({static_cast<long>(info.entry.nr), static_cast<unsigned long long>(info.entry.args[0])});
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return calls;
}

inline bool is_rename(long nr) {
#ifdef SYS_rename
  if (nr == SYS_rename) return true;
#endif
  return nr == SYS_renameat || nr == SYS_renameat2;
}

inline bool is_flush(long nr) { return nr == SYS_fsync || nr == SYS_fdatasync; }

}  // namespace lunso::test_support
