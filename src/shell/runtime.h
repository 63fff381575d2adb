#pragma once
// The asynchronous runtime: a fixed set of workers for command tasks and a growable pool for
// work that may block for a long time. Pure C++ (no GTK): tests drive it directly.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace lunso::shell {

struct RuntimeOptions {
  // Worker threads for tasks; 0 means one per processor.
  std::size_t workers = 0;
  // The blocking pool never holds more threads than this; further jobs wait in its queue.
  std::size_t max_blocking = 512;
  // A blocking thread that has had nothing to do for this long ends.
  std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
  std::string worker_name = "lunso-worker";
  std::string blocking_name = "lunso-blocking";
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on one of the workers, in the order given. The workers start on first use.
  // False once the runtime has been shut down (the task is dropped).
  bool spawn(std::function<void()> task);

  // Runs `job` on the blocking pool: on an idle pool thread, or on a new one when none is idle.
  bool spawn_blocking(std::function<void()> job);

  // Stops taking work, drops what has not started and waits up to `limit` for running work to
  // end. Threads still busy after that are left to finish on their own; they never touch the
  // runtime's memory again.
  void shutdown(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // Observations for tests and diagnostics.
  std::size_t worker_count() const;
  std::size_t blocking_threads() const;
  std::size_t idle_blocking_threads() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

} // namespace lunso::shell
