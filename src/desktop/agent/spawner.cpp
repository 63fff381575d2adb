#include "desktop/agent/spawner.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <sys/wait.h>
#include <thread>

#include "base/log.h"
#include "base/os_error.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace lunso::agent {
namespace {

// Far above what a version or status command prints.
constexpr std::size_t kMaxStatusOutput = std::size_t(1) << 20;

} // namespace

std::expected<int, int> ChildProcess::wait() {
  if (m_reaped) return std::unexpected(ECHILD);
  auto status = base::wait_child(m_pid);
  if (status || status.error() == ECHILD) m_reaped = true;
  return status;
}

void ChildProcess::kill() {
  if (!m_reaped && m_pid > 0) ::kill(m_pid, SIGKILL);
}

namespace linux_spawner {
namespace {

using Reply = base::OneShot<std::expected<base::Child, int>>;

struct Request {
  base::ChildSpec cmd;
  Reply::Sender reply;
};

// Unbounded and first-in first-out; the spawner thread owns the receiving side.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Request> requests;
};

// `TX`: set once, never cleared, so the spawner lives until the process ends.
std::mutex g_tx_mutex;
std::shared_ptr<Queue> g_tx;

[[noreturn]] void serve(std::shared_ptr<Queue> queue) {
  base::set_thread_name("agent-spawner");
  for (;;) {
    std::unique_lock lock(queue->mutex);
    queue->ready.wait(lock, [&] { return !queue->requests.empty(); });
    Request request = std::move(queue->requests.front());
    queue->requests.pop_front();
    lock.unlock();
    request.cmd.die_with_parent = true;
    // A result nobody takes is dropped: its pipe ends close, the child is left alone.
    request.reply.send(base::spawn(request.cmd));
  }
}

std::shared_ptr<Queue> spawner_queue() {
  std::lock_guard lock(g_tx_mutex);
  if (g_tx) return g_tx;
  auto queue = std::make_shared<Queue>();
  try {
    std::thread(serve, queue).detach();
  } catch (...) {
    return nullptr;  // nothing stored: the next call tries again
  }
  g_tx = queue;
  return queue;
}

} // namespace

std::expected<base::Child, std::string> spawn(base::ChildSpec cmd) {
  static const std::string kGone = "agent spawner is gone";
  auto queue = spawner_queue();
  if (!queue) return std::unexpected(kGone);
  auto [sender, receiver] = Reply::make();
  {
    std::lock_guard lock(queue->mutex);
    queue->requests.push_back(Request{std::move(cmd), std::move(sender)});
  }
  queue->ready.notify_one();
  auto result = receiver.wait();
  if (!result) return std::unexpected(kGone);
  if (!*result) return std::unexpected(base::os_error_text(result->error()));
  return std::move(**result);
}

} // namespace linux_spawner

void kill_tree_of(std::uint32_t pid) {
  if (pid <= 1) return;
  base::ChildSpec cmd;
  cmd.program = "/bin/kill";
  std::string group = "-";  // appended, not `"-" + std::string`: a bogus -Wrestrict of GCC 12 (bug 105329)
  group += std::to_string(pid);
  cmd.argv = {"kill", "-KILL", "--", std::move(group)};
  cmd.in = base::Stdio::Inherit;
  cmd.out = base::Stdio::Null;
  cmd.err = base::Stdio::Null;
  if (auto child = base::spawn(cmd)) (void)base::wait_child(child->pid);
}

void end_tree(const ChildRef& child, std::uint32_t pid) {
  std::unique_lock lock(child->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    kill_tree_of(pid);
    return;
  }
  kill_tree_of(child->process.id());
  child->process.kill();
}

StatusAnswer run_status(base::ChildSpec cmd, std::chrono::milliseconds limit) {
  cmd.in = base::Stdio::Null;
  cmd.out = base::Stdio::Pipe;
  cmd.err = base::Stdio::Null;
  // The tool leads a group of its own, so that whatever it started ends with it at either bound
  // and nothing of the query outlives the call.
  cmd.new_group = true;
  const std::string program = cmd.program;
  auto output = base::run_to_end(cmd, kMaxStatusOutput, limit, base::OnLimit::KillGroup, base::OnOverflow::KillGroup);
  if (!output) return std::nullopt;
  if (output->overflowed) {
    base::log::warn("[agent] " + base::lossy_utf8(program) + " wrote more than " +
                    std::to_string(kMaxStatusOutput >> 20) + " MiB: ended");
  }
  if (output->timed_out || output->overflowed) return std::nullopt;
  bool ok = WIFEXITED(output->status) && WEXITSTATUS(output->status) == 0;
  return std::pair<bool, std::string>{ok, base::lossy_utf8(output->out)};
}

} // namespace lunso::agent
