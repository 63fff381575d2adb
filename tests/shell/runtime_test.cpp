#include "shell/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/wait.h"

using namespace std::chrono_literals;
using lunso::shell::Runtime;
using lunso::shell::RuntimeOptions;

namespace {

// Opens once; everyone waiting passes.
class Gate {
 public:
  // Notifies under the lock: a waiter that returns may destroy the gate at once.
  void open() {
    std::lock_guard lock(m);
    opened = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return opened; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
};

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5s) {
  return lunso::test_support::wait_until(condition, limit, 5ms);
}

} // namespace

TEST(Runtime, TasksRunOnTheWorkersInParallelNotOnTheCaller) {
  Runtime rt(RuntimeOptions{.workers = 3});
  EXPECT_EQ(rt.worker_count(), 0u) << "workers start on first use";
  std::mutex m;
  std::set<std::thread::id> seen;
  Gate all_in;
  std::atomic<int> inside{0};
  Gate release;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rt.spawn([&] {
      {
        std::lock_guard lock(m);
        seen.insert(std::this_thread::get_id());
      }
      if (++inside == 3) all_in.open();
      release.wait(5s);
    }));
  }
  // Three tasks that wait for each other only finish when three workers run them at once.
  EXPECT_TRUE(all_in.wait(5s));
  release.open();
  EXPECT_TRUE(eventually([&] { return rt.worker_count() == 3; }));
  std::lock_guard lock(m);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, OneWorkerRunsTasksInTheOrderGiven) {
  Runtime rt(RuntimeOptions{.workers = 1});
  std::mutex m;
  std::vector<int> order;
  Gate done;
  for (int i = 0; i < 50; ++i) {
    rt.spawn([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
      if (i == 49) done.open();
    });
  }
  ASSERT_TRUE(done.wait(5s));
  std::lock_guard lock(m);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(Runtime, BlockingPoolGrowsForJobsThatBlockAndRetiresIdleThreads) {
  Runtime rt(RuntimeOptions{.workers = 1, .max_blocking = 64, .blocking_idle = 100ms});
  constexpr int kJobs = 12;
  std::atomic<int> inside{0};
  Gate all_in;
  Gate release;
  for (int i = 0; i < kJobs; ++i) {
    rt.spawn_blocking([&] {
      if (++inside == kJobs) all_in.open();
      release.wait(5s);
    });
  }
  // Every job blocks until all of them run: only a pool that grows gets there.
  EXPECT_TRUE(all_in.wait(5s));
  EXPECT_EQ(rt.blocking_threads(), static_cast<std::size_t>(kJobs));
  release.open();
  EXPECT_TRUE(eventually([&] { return rt.idle_blocking_threads() == static_cast<std::size_t>(kJobs); }));

  // An idle thread takes the next job instead of a new thread being made.
  Gate ran;
  rt.spawn_blocking([&] { ran.open(); });
  EXPECT_TRUE(ran.wait(5s));
  EXPECT_LE(rt.blocking_threads(), static_cast<std::size_t>(kJobs));

  EXPECT_TRUE(eventually([&] { return rt.blocking_threads() == 0; })) << "idle threads retire";
  Gate again;
  rt.spawn_blocking([&] { again.open(); });
  EXPECT_TRUE(again.wait(5s)) << "the pool grows again after retiring";
}

TEST(Runtime, BlockingPoolStopsGrowingAtItsLimit) {
  Runtime rt(RuntimeOptions{.workers = 1, .max_blocking = 2, .blocking_idle = 1s});
  std::atomic<int> ran{0};
  Gate release;
  for (int i = 0; i < 5; ++i) {
    rt.spawn_blocking([&] {
      ++ran;
      release.wait(5s);
    });
  }
  // Both threads at work and none waiting for more: a third job has no thread to run on.
  EXPECT_TRUE(eventually([&] { return ran.load() == 2 && rt.idle_blocking_threads() == 0; }));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(rt.blocking_threads(), 2u);
  release.open();
  EXPECT_TRUE(eventually([&] { return ran.load() == 5; })) << "queued jobs run once a thread is free";
}

TEST(Runtime, AThrowingTaskDoesNotStopTheWorker) {
  Runtime rt(RuntimeOptions{.workers = 1});
  Gate after;
  rt.spawn([] { throw std::runtime_error("boom"); });
  rt.spawn_blocking([] { throw 42; });
  rt.spawn([&] { after.open(); });
  EXPECT_TRUE(after.wait(5s));
}

TEST(Runtime, ShutdownRefusesNewWorkAndDoesNotWaitForeverOnABlockedJob) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.workers = 1});
  auto stuck = std::make_shared<Gate>();
  Gate started;
  std::atomic<pid_t> thread{0};
  rt->spawn_blocking([stuck, &started, &thread] {
    thread = ::gettid();
    started.open();
    stuck->wait(10s);
  });
  ASSERT_TRUE(started.wait(5s));
  auto begin = std::chrono::steady_clock::now();
  rt->shutdown(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_FALSE(rt->spawn([] {}));
  EXPECT_FALSE(rt->spawn_blocking([] {}));
  rt.reset();     // the blocked thread keeps the runtime's state alive on its own
  stuck->open();  // and ends without touching freed memory
  const std::string task = "/proc/self/task/" + std::to_string(thread.load());
  EXPECT_TRUE(eventually([&] { return ::access(task.c_str(), F_OK) != 0; })) << "the blocked thread still runs";
}
