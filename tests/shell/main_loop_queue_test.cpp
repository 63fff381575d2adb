#include "shell/main_loop_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using lunso::shell::main_loop_queue;
using lunso::shell::MainQueue;

namespace {

// A GLib main loop of its own on a thread, with the queue bound to that thread.
class GLibLoop {
 public:
  GLibLoop() : m_context(g_main_context_new()) {
    auto made = main_loop_queue(m_context);
    EXPECT_TRUE(made.has_value()) << made.error();
    if (made) queue = std::move(*made);
    m_thread = std::thread([this] {
      g_main_context_push_thread_default(m_context);
      if (queue) queue->bind_to_current_thread();
      m_bound = true;
      while (!m_stop) g_main_context_iteration(m_context, TRUE);
      g_main_context_pop_thread_default(m_context);
    });
    while (!m_bound) std::this_thread::yield();
  }
  ~GLibLoop() {
    m_stop = true;
    g_main_context_wakeup(m_context);
    m_thread.join();
    queue.reset();
    g_main_context_unref(m_context);
  }

  // Waits until `done` holds, at most `limit`.
  template <typename F>
  static bool wait_until(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The number of sources attached to the loop so far, as their ids count them.
  guint attached() {
    GSource* probe = g_idle_source_new();
    const guint id = g_source_attach(probe, m_context);
    g_source_destroy(probe);
    g_source_unref(probe);
    return id;
  }

  GMainContext* context() { return m_context; }
  std::shared_ptr<MainQueue> queue;

 private:
  GMainContext* m_context;
  std::thread m_thread;
  std::atomic<bool> m_bound{false};
  std::atomic<bool> m_stop{false};
};

// Posts from several threads run on the loop's thread, each poster's in its order. A post wakes
// the loop without attaching anything to it: a source attached from another thread takes the
// loop's lock and wakes the loop while still holding it, so that the loop's thread has to wait.
TEST(MainLoopQueue, PostsFromOtherThreadsRunInOrderOnTheLoopsThread) {
  GLibLoop loop;
  ASSERT_TRUE(loop.queue);
  const guint before = loop.attached();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> off_thread{0}, ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.queue->post([&, t, i] {
          if (!loop.queue->on_main_thread()) ++off_thread;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(GLibLoop::wait_until([&] { return ran == kThreads * kEach; }));
  EXPECT_EQ(off_thread, 0);
  for (const auto& one : seen) {
    ASSERT_EQ(one.size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(one[i], i);
  }
  EXPECT_EQ(loop.attached(), before + 1) << "only the probe itself was attached";
}

// Work that runs a nested loop (a modal dialog, a wait for the clipboard) still sees what is
// posted meanwhile, and what was posted before it keeps its turn.
TEST(MainLoopQueue, ANestedLoopGoesOnWithThePosts) {
  GLibLoop loop;
  ASSERT_TRUE(loop.queue);
  std::vector<std::string> order;
  std::atomic<bool> done{false};
  loop.queue->post([&] {
    order.push_back("outer begins");
    std::thread([&] { loop.queue->post([&] { order.push_back("posted meanwhile"); }); }).join();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (order.back() != "posted meanwhile" && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(loop.context(), FALSE);
    }
    order.push_back("outer ends");
    // Set last: the order is the loop thread's until here.
    done = true;
  });
  loop.queue->post([&] { order.push_back("queued before"); });
  ASSERT_TRUE(GLibLoop::wait_until([&] { return done.load(); }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "queued before", "posted meanwhile", "outer ends"}));
}

} // namespace
