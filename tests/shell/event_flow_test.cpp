#include "shell/event_flow.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace lunso::shell {
namespace {

using namespace std::chrono_literals;

// The main loop and the pages, played by the test: scripts handed over are kept with their
// completion, which the test calls when it wants the page to have run them.
struct Pages {
  struct Handed {
    std::string label;
    std::string script;
    std::function<void()> done;
  };
  std::vector<std::string> views = {"main", "win-1"};
  std::deque<Handed> handed;
  std::atomic<int> wakes{0};

  std::shared_ptr<EventFlow> flow(EventLimits limits = {}) {
    return EventFlow::make(
        [this](const std::string& label, const std::string& script, std::function<void()> done) {
          handed.push_back(Handed{label, script, std::move(done)});
        },
        [this](const std::optional<std::string>& to) {
          if (!to) return views;
          std::vector<std::string> one;
          if (std::find(views.begin(), views.end(), *to) != views.end()) one.push_back(*to);
          return one;
        },
        [this] { ++wakes; }, limits);
  }
  // Completes the oldest script handed over.
  void run_oldest() {
    auto h = std::move(handed.front());
    handed.pop_front();
    h.done();
  }
};

// The events one script carries: several are joined, one goes as it is.
std::vector<std::string> events_in(const std::string& script) {
  if (!script.ends_with(";\n")) return {script};
  std::vector<std::string> out;
  for (std::size_t at = 0; at < script.size();) {
    const std::size_t end = script.find(";\n", at);
    out.push_back(script.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

EmitOptions to(std::string label) {
  EmitOptions o;
  o.to = std::move(label);
  return o;
}

EmitOptions latest(std::string key) {
  EmitOptions o;
  o.latest = std::move(key);
  return o;
}

// Each web view gets what waits for it in one script per turn, in the order emitted, with the
// events for every window among those for it alone; an event for a view that is not there is let go.
TEST(EventFlow, OneScriptPerViewAndTurnInOrder) {
  Pages pages;
  auto flow = pages.flow();
  flow->push("a", to("main"));
  flow->push("b", to("win-1"));
  flow->push("c", {});
  flow->push("d", to("main"));
  flow->push("e", to("nobody"));
  EXPECT_EQ(pages.wakes, 1) << "one wake-up for events that come together";
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 2u);
  EXPECT_EQ(pages.handed[0].label, "main");
  EXPECT_EQ(pages.handed[0].script, "a;\nc;\nd;\n");
  EXPECT_EQ(pages.handed[1].label, "win-1");
  EXPECT_EQ(pages.handed[1].script, "b;\nc;\n");
  EXPECT_EQ(flow->held(), 4u) << "the four handed over count until their pages have run them";
  pages.run_oldest();
  EXPECT_EQ(flow->held(), 2u) << "\"c\" still waits for win-1";
  pages.run_oldest();
  EXPECT_EQ(flow->held(), 0u);

  // One event alone goes as it was made.
  flow->push("f", to("main"));
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 1u);
  EXPECT_EQ(pages.handed[0].script, "f");
  pages.run_oldest();
}

// While a script is out to a page, the next goes only once it is full (the script bound) and
// fits in what the page may have out (the in-flight bound); a smaller rest waits until the page
// has run what it has, and the completion asks for a flush. An event larger than either bound
// goes alone once nothing else is out.
TEST(EventFlow, APageGetsMoreOnlyAsItCompletes) {
  Pages pages;
  pages.views = {"main"};
  auto flow = pages.flow(EventLimits{100, 60, 1000});
  for (char c : std::string("12345")) flow->push(std::string(31, c), {});
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 1u);
  EXPECT_EQ(pages.handed[0].script, std::string(31, '1')) << "two would pass the script bound";
  flow->flush();
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 3u) << "full scripts go while others are out: 93 bytes";
  flow->flush();
  EXPECT_EQ(pages.handed.size(), 3u) << "a fourth would pass the in-flight bound";
  pages.run_oldest();
  pages.run_oldest();
  const int wakes = pages.wakes;
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 2u) << "the fourth fits now and the fifth fills the script";
  EXPECT_EQ(pages.handed.back().script, std::string(31, '4'));
  pages.run_oldest();
  flow->flush();
  EXPECT_EQ(pages.handed.size(), 1u) << "the last waits while a script is out";
  pages.run_oldest();
  EXPECT_GT(pages.wakes, wakes) << "the completion asks for a flush";
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 1u);
  EXPECT_EQ(pages.handed[0].script, std::string(31, '5'));
  pages.run_oldest();

  const std::string big(150, 'x');
  flow->push("small", {});
  flow->push(big, {});
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 1u);
  EXPECT_EQ(pages.handed[0].script, "small");
  flow->flush();
  EXPECT_EQ(pages.handed.size(), 1u) << "the large one waits until nothing is out";
  pages.run_oldest();
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 1u);
  EXPECT_EQ(pages.handed[0].script, big);
  pages.run_oldest();
  EXPECT_EQ(flow->held(), 0u);
}

// A report of which only the latest counts replaces the one still waiting, and goes after what
// came between; one already handed over is not called back.
TEST(EventFlow, OnlyTheLatestReportWaits) {
  Pages pages;
  pages.views = {"main"};
  auto flow = pages.flow();
  flow->push("title 1", latest("title web-1"));
  flow->push("load", {});
  flow->push("other tab", latest("title web-2"));
  flow->push("title 2", latest("title web-1"));
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 1u);
  EXPECT_EQ(pages.handed[0].script, "load;\nother tab;\ntitle 2;\n");
  flow->push("title 3", latest("title web-1"));
  flow->push("title 4", latest("title web-1"));
  flow->flush();
  pages.run_oldest();
  flow->flush();
  ASSERT_EQ(pages.handed.size(), 1u);
  EXPECT_EQ(pages.handed[0].script, "title 4");
  pages.run_oldest();
  EXPECT_EQ(flow->held(), 0u);
}

// A web view that goes, or the end of the loop, lets go of what was on its way to it.
TEST(EventFlow, WhatCannotArriveIsLetGo) {
  Pages pages;
  auto flow = pages.flow();
  auto backlog = std::make_shared<EventBacklog>(4);
  EmitOptions counted = to("win-1");
  counted.backlog = backlog;
  flow->push("12345", std::move(counted));
  flow->push("67", to("win-1"));
  flow->flush();
  flow->push("89", to("win-1"));
  EXPECT_EQ(backlog->held(), 5u);
  EXPECT_FALSE(backlog->has_room());
  flow->forget("win-1");
  pages.views = {"main"};
  EXPECT_EQ(flow->held(), 2u) << "what came after the flush waits for the next one";
  EXPECT_EQ(backlog->held(), 0u);
  EXPECT_TRUE(backlog->has_room());
  pages.run_oldest();  // a completion for a view that went changes nothing
  flow->flush();
  EXPECT_TRUE(pages.handed.empty());
  EXPECT_EQ(flow->held(), 0u);

  flow->push("main", to("main"));
  flow->close();
  EXPECT_EQ(flow->held(), 0u);
  flow->push("late", to("main"));
  flow->flush();
  EXPECT_TRUE(pages.handed.empty());
  EXPECT_EQ(flow->held(), 0u);
}

// A source that waits for room stops while its events are over its share and the application's
// bound, and goes on as the page runs them: every event arrives, once, in order, and the source
// never has more out than its share and one event. A stop descriptor ends a wait.
TEST(EventFlow, ASourcePausesAndResumesWithoutLosingAByte) {
  Pages pages;
  pages.views = {"main"};
  auto flow = pages.flow(EventLimits{64, 32, 256});
  auto backlog = std::make_shared<EventBacklog>(40);
  constexpr int kEvents = 2000;
  std::atomic<std::size_t> most{0};
  std::thread source([&] {
    for (int i = 0; i < kEvents; ++i) {
      EmitOptions o = to("main");
      o.backlog = backlog;
      flow->push(std::to_string(i), std::move(o));
      most = std::max(most.load(), backlog->held());
      ASSERT_TRUE(backlog->wait_for_room());
    }
  });
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (got.size() < std::size_t(kEvents) && std::chrono::steady_clock::now() < end) {
    flow->flush();
    while (!pages.handed.empty()) {
      for (auto& e : events_in(pages.handed.front().script)) got.push_back(std::move(e));
      pages.run_oldest();
    }
    std::this_thread::sleep_for(50us);
  }
  source.join();
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(got, expected);
  EXPECT_LE(most.load(), 40u + 4u);
  EXPECT_EQ(backlog->held(), 0u);

  // Over its share, with nothing run: a wait ends only at the stop.
  int stop = ::eventfd(0, EFD_CLOEXEC);
  EmitOptions o = to("main");
  o.backlog = backlog;
  flow->push(std::string(50, 'z'), std::move(o));
  std::atomic<bool> waited{false}, room{true};
  std::thread waiter([&] {
    room = backlog->wait_for_room(stop);
    waited = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waited);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  waiter.join();
  EXPECT_FALSE(room);
  ::close(stop);

  // The application's bound holds every source back, whatever its own share.
  auto other = std::make_shared<EventBacklog>(1000);
  EmitOptions big = to("main");
  big.backlog = other;
  flow->push(std::string(300, 'y'), std::move(big));
  EXPECT_FALSE(other->has_room()) << "the flow holds more than its bound of 256";
  flow->close();
  EXPECT_TRUE(other->has_room());
  EXPECT_TRUE(backlog->has_room());
}

} // namespace
} // namespace lunso::shell
