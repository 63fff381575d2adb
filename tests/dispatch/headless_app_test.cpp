#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "dispatch/headless_app.h"

namespace lunso::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessApp, EventsReachEverySinkWithTheirTarget) {
  HeadlessApp app;
  std::vector<std::string> seen;
  app.add_event_sink([&](const EventView& e) { seen.push_back(std::string(e.name)); });
  // Created before the first emit, since it can only record what is sent while it listens. The
  // plain sink beside it shows that one listener does not take events away from another.
  EventLog log(app);
  app.emit("update-state", Json{{"state", "idle"}});
  app.emit_to("win-3", "window-closing", Json(nullptr));
  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "update-state");
  // No target means the event was sent to everyone; emit_to fills in the window's label.
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].payload, (Json{{"state", "idle"}}));
  EXPECT_EQ(events[1].target, "win-3");
  EXPECT_EQ(seen, (std::vector<std::string>{"update-state", "window-closing"}));
  log.clear();
  EXPECT_TRUE(log.events().empty());
}

TEST(HeadlessApp, MainThreadPostsRunOnlyWhenDrainedAndInOrder) {
  HeadlessApp app;
  std::vector<int> order;
  // Starts as true, the value the check below rejects, so a task that never set it would fail the
  // test.
  std::atomic<bool> on_main_in_task{true};
  app.spawn([&] {
    on_main_in_task = app.on_main_thread();
    // i is copied into each post, because the loop has moved on by the time a post runs. order
    // needs no lock: only the thread that pumps the app touches it.
    for (int i = 0; i < 3; ++i) app.post_main([&order, i] { order.push_back(i); });
  });
  ASSERT_TRUE(app.run_until([&] { return order.size() == 3; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(on_main_in_task);
  EXPECT_TRUE(app.on_main_thread());
  // A post from the main thread itself is queued, not run inline.
  bool ran = false;
  app.post_main([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(app.run_pending(), 1u);
  EXPECT_TRUE(ran);
}

TEST(HeadlessApp, RecordsExitAndRestart) {
  HeadlessApp app;
  EXPECT_EQ(app.exit_status(), std::nullopt);
  app.exit(0);
  app.restart();
  // The restart request leaves the recorded status alone. Status 0 is a value in its own right and
  // differs from the empty state before exit was called.
  EXPECT_EQ(app.exit_status(), 0);
  EXPECT_EQ(app.restarts(), 1);
}

// A job that waits a little, then for the main thread: whether the main thread answered.
bool answer_from_main(HeadlessApp& app) {
  // Gives the test thread time to reach the app's destructor, so that the post below arrives
  // during shutdown.
  std::this_thread::sleep_for(20ms);
  std::promise<int> p;
  auto f = p.get_future();
  app.post_main([&p] { p.set_value(1); });
  // Blocks the task until the main thread has run the post. If shutdown merely waited for tasks
  // without draining posts, each side would wait for the other for ever.
  return f.get() == 1;
}

TEST(HeadlessApp, ShutdownServesPostsOfTasksStillRunning) {
  // Lives outside the inner block so that it can be written during shutdown and read after the app
  // is gone.
  std::atomic<bool> answered{false};
  {
    HeadlessApp app;
    app.spawn_blocking([&] { answered = answer_from_main(app); });
  }  // must not hang: the destructor keeps draining posts
  EXPECT_TRUE(answered);
}

// Tasks handed to a runner of the caller's (the program's runtime, in benchmarks) are waited
// for as well, one that throws included.
TEST(HeadlessApp, ShutdownWaitsForTasksOfAGivenRunner) {
  std::vector<std::thread> runner;  // joined after the app is gone
  std::atomic<bool> answered{false};
  {
    HeadlessApp app;
    auto submit = [&](std::function<void()> fn) {
      runner.emplace_back([fn = std::move(fn)] {
        // An exception that leaves a std::thread's function ends the process, so the runner has to
        // swallow it.
        try {
          fn();
        } catch (...) {
        }
      });
      return true;
    };
    // The same runner serves both kinds of task, those from spawn and those from spawn_blocking.
    app.run_tasks_with(submit, submit);
    // A throwing task must still be counted as finished, or the destructor would wait for it
    // without end.
    app.spawn([] { throw std::runtime_error("task failed"); });
    app.spawn_blocking([&] { answered = answer_from_main(app); });
  }
  EXPECT_TRUE(answered);
  // A std::thread destroyed while still joinable ends the process, so each one is joined before
  // the vector goes.
  for (std::thread& t : runner) t.join();
}

TEST(Harness, AsyncCommandThatWaitsForTheMainThreadCompletes) {
  Harness h([](Dispatcher& d) {
    d.register_handler("open_app_window", [](Args& args) -> shell::Reply {
      std::promise<std::string> built;
      auto f = built.get_future();
      // The handler waits for its own post, so the harness has to keep pumping the main thread
      // while it waits for the reply.
      args.app().post_main([&] { built.set_value("win-1"); });
      return Json(f.get());
    });
  });
  EXPECT_EQ(std::get<Json>(h.call("open_app_window", Json{{"route", "/a"}})), Json("win-1"));
}

// The calling page decides what may run; the dispatcher never sees a refused call.
TEST(Harness, AccessCheckComesBeforeTheLookup) {
  std::atomic<int> runs{0};
  Harness h([&](Dispatcher& d) {
    d.register_handler("vault_status", [&](Args&) -> shell::Reply {
      ++runs;
      return Json::object();
    });
  });
  // A tab showing a remote page. The next caller has the same remote origin but the labels of the
  // main window, so the pair shows that a good label does not make up for a foreign origin.
  const Caller web_tab{"web-abc", "main", "https://example.com"};
  const Caller remote_frame{"main", "main", "https://example.com"};
  const Caller foreign_window{"tool", "tool", "lunso://localhost"};
  const Caller media_page{"main", "main", "workspace-media://localhost"};

  struct Case {
    Caller caller;
    const char* name;
    std::string expected;  // rejection text, or "" for an answer
  };
  const Case cases[] = {
      {web_tab, "vault_status", "Command vault_status not allowed by ACL"},
      {web_tab, "no_such_command", "Command no_such_command not allowed by ACL"},
      {web_tab, "plugin:event|listen", "Command plugin:event|listen not allowed by ACL"},
      {remote_frame, "vault_status", "Command vault_status not allowed by ACL"},
      {Caller{"main", "main", "lunso://localhost:8080"}, "vault_status", "Command vault_status not allowed by ACL"},
      {Caller{"main", "main", "null"}, "vault_status", "Command vault_status not allowed by ACL"},
      {Caller{}, "no_such_command", "Command no_such_command not found"},
      {Caller{}, "vault_status ", "Command vault_status  not found"},
      {Caller{}, "vault_status", ""},
      {foreign_window, "vault_status", ""},
      {foreign_window, "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {media_page, "vault_status", ""},
      {Caller{}, "plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
      {Caller{"win-2", "win-2", "lunso://localhost"}, "plugin:updater|check",
       "Command plugin:updater|check not allowed by ACL"},
  };
  int expected_runs = 0;
  for (const Case& c : cases) {
    auto reply = h.call_from(c.caller, c.name);
    if (c.expected.empty()) {
      ++expected_runs;
      EXPECT_EQ(rejection_of(reply), std::nullopt) << c.name << " from " << c.caller.origin;
    } else {
      EXPECT_EQ(rejection_of(reply), c.expected) << c.name << " from " << c.caller.origin;
    }
  }
  // Three cases expect an answer, so the handler must have run exactly three times. The texts
  // alone would not show that a refused call had run it first.
  EXPECT_EQ(runs, expected_runs);
}

} // namespace
} // namespace lunso::dispatch
