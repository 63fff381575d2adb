#pragma once
// Work for the main thread: a FIFO that any thread posts to and the main loop drains, and a
// posted call with a time-limited wait for its result. Pure C++: the GTK side only supplies the
// `wake` function that schedules a drain on the main loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/sync.h"

namespace lunso::shell {

class MainQueue {
 public:
  // `wake` is called (from the posting thread, without the queue's lock) whenever the queue
  // turns non-empty; it must arrange for `drain` to run on the main thread soon.
  explicit MainQueue(std::function<void()> wake) : m_wake(std::move(wake)) {}

  // The calling thread becomes the main thread.
  void bind_to_current_thread() { m_main = std::this_thread::get_id(); }
  bool on_main_thread() const { return std::this_thread::get_id() == m_main; }

  // Queues `fn` behind everything posted before it, also when called on the main thread.
  // False (and `fn` dropped) once the queue has been closed.
  bool post(std::function<void()> fn);

  // Runs what has been posted, in posting order, also when an item runs a nested loop that
  // drains again. Work posted meanwhile runs in a later drain.
  void drain();

  // Refuses further posts and drops what is queued.
  void close();
  bool closed() const;

  // Runs `fn` on the main thread and waits at most `limit` for its result: at once when the
  // caller is the main thread, otherwise posted. Nothing when the limit passed or the work
  // could not be posted (or was dropped unrun). For a `void` function the answer is whether it ran.
  template <typename F>
  auto call(F&& fn, std::chrono::milliseconds limit) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      auto ran = call([f = std::forward<F>(fn)]() mutable { f(); return true; }, limit);
      return ran.has_value();
    } else {
      if (on_main_thread()) return std::optional<R>(fn());
      auto [tx, rx] = base::OneShot<R>::make();
      auto sender = std::make_shared<typename base::OneShot<R>::Sender>(std::move(tx));
      // The sender lives only in the posted work: dropping the work unrun wakes the waiter at once.
      bool posted = post([sender = std::move(sender), f = std::forward<F>(fn)]() mutable { sender->send(f()); });
      if (!posted) return std::optional<R>();
      return rx.wait_for(limit);
    }
  }

 private:
  std::function<void()> m_wake;
  std::thread::id m_main = std::this_thread::get_id();
  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_items;
  bool m_scheduled = false;
  bool m_closed = false;
};

// Stops the process when a main-thread-only function is entered from another thread: GTK and
// WebKit state would be corrupted silently otherwise.
inline void assert_main_thread(const MainQueue& queue, const char* where) {
  if (!queue.on_main_thread()) {
    std::fprintf(stderr, "lunso: %s called off the main thread\n", where);
    std::abort();
  }
}

} // namespace lunso::shell
