#include "shell/runtime.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"

namespace lunso::shell {

namespace {

void run_guarded(std::function<void()>& fn, const char* what) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::log::error(std::string("[shell] a ") + what + " ended with an exception: " + e.what());
  } catch (...) {
    base::log::error(std::string("[shell] a ") + what + " ended with an exception");
  }
}

} // namespace

// Threads hold the state by shared pointer, so a thread that outlives `shutdown` (a job that is
// still blocked) never reaches freed memory.
struct Runtime::State {
  RuntimeOptions options;

  mutable std::mutex mutex;
  std::condition_variable work_cv;   // workers and blocking threads wait here for work
  std::condition_variable done_cv;   // shutdown waits here for threads to end
  bool stopping = false;
  std::size_t live = 0;              // threads of both kinds that have not ended

  std::deque<std::function<void()>> tasks;
  std::size_t workers = 0;
  bool workers_started = false;

  std::deque<std::function<void()>> jobs;
  std::condition_variable blocking_cv;
  std::size_t blocking = 0;
  std::size_t idle = 0;

  static void worker_loop(std::shared_ptr<State> s) {
    base::set_thread_name(s->options.worker_name);
    std::unique_lock lock(s->mutex);
    while (true) {
      s->work_cv.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
      if (s->stopping) break;
      auto task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      run_guarded(task, "task");
      task = nullptr;  // captures are released before the lock is taken again
      lock.lock();
    }
    --s->workers;
    --s->live;
    s->done_cv.notify_all();
  }

  static void blocking_loop(std::shared_ptr<State> s) {
    base::set_thread_name(s->options.blocking_name);
    std::unique_lock lock(s->mutex);
    while (true) {
      // Counted idle from creation: the job that made this thread is already queued for it.
      bool got = s->blocking_cv.wait_for(lock, s->options.blocking_idle,
                                         [&] { return s->stopping || !s->jobs.empty(); });
      if (s->stopping || !got) break;
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      --s->idle;
      lock.unlock();
      run_guarded(job, "blocking job");
      job = nullptr;
      lock.lock();
      ++s->idle;
    }
    --s->idle;
    --s->blocking;
    --s->live;
    s->done_cv.notify_all();
  }
};

Runtime::Runtime(RuntimeOptions options) : m_state(std::make_shared<State>()) {
  if (options.workers == 0) {
    unsigned n = std::thread::hardware_concurrency();
    options.workers = n == 0 ? 1 : n;
  }
  if (options.max_blocking == 0) options.max_blocking = 1;
  m_state->options = std::move(options);
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) {
  auto& s = *m_state;
  std::unique_lock lock(s.mutex);
  if (s.stopping) return false;
  s.tasks.push_back(std::move(task));
  if (!s.workers_started) {
    s.workers_started = true;
    for (std::size_t i = 0; i < s.options.workers; ++i) {
      try {
        std::thread(&State::worker_loop, m_state).detach();
        ++s.workers;
        ++s.live;
      } catch (const std::system_error& e) {
        base::log::error(std::string("[shell] cannot start a worker thread: ") + e.what());
        break;
      }
    }
  }
  lock.unlock();
  s.work_cv.notify_one();
  return true;
}

bool Runtime::spawn_blocking(std::function<void()> job) {
  auto& s = *m_state;
  std::unique_lock lock(s.mutex);
  if (s.stopping) return false;
  s.jobs.push_back(std::move(job));
  // Every queued job needs a thread of its own: grow while the queue is longer than the
  // number of threads waiting for work.
  if (s.jobs.size() > s.idle && s.blocking < s.options.max_blocking) {
    try {
      std::thread(&State::blocking_loop, m_state).detach();
      ++s.blocking;
      ++s.idle;
      ++s.live;
    } catch (const std::system_error& e) {
      base::log::error(std::string("[shell] cannot start a blocking thread: ") + e.what());
    }
  }
  lock.unlock();
  s.blocking_cv.notify_one();
  return true;
}

void Runtime::shutdown(std::chrono::milliseconds limit) {
  auto& s = *m_state;
  std::deque<std::function<void()>> dropped_tasks;
  std::deque<std::function<void()>> dropped_jobs;
  {
    std::unique_lock lock(s.mutex);
    if (s.stopping) return;  // shut down already; its wait is over
    s.stopping = true;
    dropped_tasks.swap(s.tasks);
    dropped_jobs.swap(s.jobs);
  }
  s.work_cv.notify_all();
  s.blocking_cv.notify_all();
  dropped_tasks.clear();  // outside the lock: captures may do work when destroyed
  dropped_jobs.clear();
  std::unique_lock lock(s.mutex);
  s.done_cv.wait_for(lock, limit, [&] { return s.live == 0; });
}

std::size_t Runtime::worker_count() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->workers;
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->blocking;
}

std::size_t Runtime::idle_blocking_threads() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->idle;
}

} // namespace lunso::shell
