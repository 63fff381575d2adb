#pragma once
// The process machinery of the agent runtime. Every long-lived child (agent runs, sign-ins,
// extra opencode servers) is forked by the one lasting thread "agent-spawner": the parent-death
// signal fires when the forking *thread* ends, so a short-lived forking thread would kill its
// child with it. Short queries run as ordinary children with a time limit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/child_process.h"
#include "base/fd.h"

namespace lunso::agent {

// A started child whose pipe ends have been taken out. `kill` after `wait` has reaped it sends
// nothing, so a reused pid is never hit.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : m_pid(pid) {}
  std::uint32_t id() const { return static_cast<std::uint32_t>(m_pid); }
  // The raw wait status, or the errno of waitpid. Blocks until the child exits.
  std::expected<int, int> wait();
  // SIGKILL to the child itself; nothing once it has been waited for.
  void kill();

 private:
  pid_t m_pid;
  bool m_reaped = false;
};

// A child shared by reference count. The thread that waits for its exit holds `mutex` for the
// whole wait; kills only try it.
struct SharedChild {
  explicit SharedChild(pid_t pid) : process(pid) {}
  std::mutex mutex;
  ChildProcess process;
};
using ChildRef = std::shared_ptr<SharedChild>;

namespace linux_spawner {

// Starts the command on "agent-spawner" with a parent-death signal (SIGKILL), after which the
// child checks that its parent is still this process. The caller sets `new_group` first. Blocks
// until started; errors are the system's text ("... (os error N)") or "agent spawner is gone".
std::expected<base::Child, std::string> spawn(base::ChildSpec cmd);

} // namespace linux_spawner

// SIGKILL to the whole process group `pid` by running `/bin/kill` "-KILL" "--" "-<pid>" as an
// ordinary child, waited for; every error is dropped. Nothing for a pid of 0 or 1: those would
// name our own group or every process of the user.
void kill_tree_of(std::uint32_t pid);

// Ends a run's or sign-in's child: its group, then the child itself. When another thread is
// waiting for the child's exit (it holds the lock), only the group of `pid` is killed.
void end_tree(const ChildRef& child, std::uint32_t pid);

// A short query, run on the calling thread: standard input and error discarded, standard output
// collected whole. Nothing when it cannot start or its wait fails, and nothing when `limit`
// passes first or its output passes 1 MiB: then the tool's process group is killed and reaped,
// so no process and no thread of the query is left. Otherwise (exited with 0, output).
using StatusAnswer = std::optional<std::pair<bool, std::string>>;
StatusAnswer run_status(base::ChildSpec cmd, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace lunso::agent
