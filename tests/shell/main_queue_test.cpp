/*
 * Drives the queue's posts, timed calls, draining and closing from test threads. Some tests use a
 * helper whose thread sleeps until the queue's wake callback sets a flag, then drains; the others
 * drain by hand on the test's own thread, or not at all, so that wake-ups and leftovers can be
 * counted exactly. A queue that is drained is first bound to the thread that drains it. Where
 * posts run on another thread, a blocking call queued behind them serves as the barrier before
 * results are read.
 */
#include "shell/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.h"

using namespace std::chrono_literals;
using lunso::shell::MainQueue;

namespace {

// A stand-in main loop: a thread that drains the queue whenever it is woken.
class Loop {
 public:
  Loop() : queue([this] { wake(); }) {
    // Started in the body rather than the initializer list, so that the mutex, condition variable
    // and flags the thread uses already exist.
    thread = std::thread([this] {
      queue.bind_to_current_thread();
      bound.store(true);
      std::unique_lock lock(m);
      while (!stop) {
        cv.wait(lock, [&] { return stop || pending; });
        // Cleared before the drain: a wake that comes while work is running sets it again and
        // earns another pass. Several wakes before this point collapse into one drain.
        pending = false;
        // wake() takes the same mutex, so work that posts from inside the drain would deadlock if
        // the lock were still held.
        lock.unlock();
        queue.drain();
        lock.lock();
      }
    });
    while (!bound.load()) std::this_thread::yield();
  }
  ~Loop() {
    {
      std::lock_guard lock(m);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
  void wake() {
    {
      std::lock_guard lock(m);
      pending = true;
    }
    cv.notify_all();
  }

  MainQueue queue;

 private:
  std::thread thread;
  std::atomic<bool> bound{false};
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
  bool stop = false;
};

} // namespace

TEST(MainQueue, PostsRunInPostingOrderFromEveryThread) {
  Loop loop;
  std::mutex m;
  std::vector<std::pair<int, int>> ran;  // (thread, sequence)
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // t and i are copied because the work may run after the poster's loop has moved on.
        loop.queue.post([&, t, i] {
          std::lock_guard lock(m);
          ran.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // The posters are joined, so this call is queued behind all 800 posts, and its return means they
  // have run.
  EXPECT_TRUE(loop.queue.call([] { return true; }, 5s).value_or(false));
  std::lock_guard lock(m);
  ASSERT_EQ(ran.size(), 800u);
  std::map<int, int> next;
  for (auto [t, i] : ran) {
    // Only the order within one thread is checked, as threads may interleave freely. A missing key
    // starts at 0: after (2, 0) the entry for thread 2 is 1, so (2, 1) must be its next pair.
    EXPECT_EQ(i, next[t]) << "thread " << t << " ran out of order";
    next[t] = i + 1;
  }
}

TEST(MainQueue, APostFromTheMainThreadIsQueuedBehindEarlierPosts) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  queue.bind_to_current_thread();
  std::vector<std::string> order;
  queue.post([&] {
    queue.post([&] { order.push_back("posted from main"); });
    order.push_back("first");
  });
  queue.post([&] { order.push_back("second"); });
  EXPECT_EQ(wakes, 1) << "one wake-up for a queue that turned non-empty";
  queue.drain();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"})) << "work posted during a drain waits for the next";
  EXPECT_EQ(wakes, 2);
  queue.drain();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted from main"}));
}

TEST(MainQueue, ANestedLoopKeepsThePostingOrder) {
  // The first item runs a nested main loop (as a modal dialog does) while another thread posts:
  // the loop's drain must take the older waiting item before the newer one.
  MainQueue queue([] {});
  queue.bind_to_current_thread();
  std::vector<std::string> order;
  queue.post([&] {
    order.push_back("opens a dialog");
    // Joined at once, so the newer item is certainly queued before the nested drain starts.
    std::thread([&] { queue.post([&] { order.push_back("posted during the dialog"); }); }).join();
    queue.drain();  // the dialog's own loop
    order.push_back("dialog closed");
  });
  queue.post([&] { order.push_back("posted before the dialog"); });
  queue.drain();
  queue.drain();
  EXPECT_EQ(order, (std::vector<std::string>{"opens a dialog", "posted before the dialog", "posted during the dialog",
                                             "dialog closed"}));
}

TEST(MainQueue, CallRunsOnTheMainThreadAndInlineWhenAlreadyThere) {
  Loop loop;
  auto id = loop.queue.call([] { return std::this_thread::get_id(); }, 5s);
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());
  // On the main thread itself a call must not wait for a drain that can never come.
  auto nested = loop.queue.call([&] { return loop.queue.call([] { return 7; }, 1s).value_or(-1); }, 5s);
  // The inner limit of 1s is shorter than the outer 5s, so an inner call that gave up would show
  // as -1 and not as an outer timeout.
  EXPECT_EQ(nested, 7);
  EXPECT_TRUE(loop.queue.call([] {}, 5s)) << "a void call reports that it ran";
}

TEST(MainQueue, CallGivesUpAfterItsLimitWhenNobodyDrains) {
  MainQueue queue([] {});  // never drained
  std::thread other([&] {
    auto begin = std::chrono::steady_clock::now();
    auto r = queue.call([] { return 1; }, 100ms);
    EXPECT_FALSE(r.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
  });
  other.join();
}

TEST(MainQueue, ClosedQueueRefusesPostsAndWakesWaiters) {
  std::atomic<bool> queued{false};
  MainQueue queue([&queued] { queued = true; });
  std::atomic<bool> answered{false};
  std::thread waiter([&] {
    auto r = queue.call([] { return 1; }, 10s);
    EXPECT_FALSE(r.has_value());
    answered = true;
  });
  // The wake callback sets the flag when the call is queued; closing before that would test a
  // refused call instead of a dropped one.
  EXPECT_TRUE(lunso::test_support::wait_until([&] { return queued.load(); }, 5s)) << "the call was never queued";
  auto begin = std::chrono::steady_clock::now();
  queue.close();  // drops the queued call: its waiter wakes at once with nothing
  waiter.join();
  EXPECT_TRUE(answered.load());
  // Well under the call's own 10s limit, so a waiter that merely timed out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(queue.post([] {}));
  EXPECT_TRUE(queue.closed());
}

TEST(MainQueue, WorkThatThrowsDoesNotStopTheRest) {
  Loop loop;
  std::atomic<bool> after{false};
  loop.queue.post([] { throw std::runtime_error("boom"); });
  loop.queue.post([&] { after = true; });
  // Queued last on the same queue, so its answer shows that the drain got past the exception and
  // the flag is settled.
  ASSERT_TRUE(loop.queue.call([] { return 0; }, 5s));
  EXPECT_TRUE(after.load());
}
