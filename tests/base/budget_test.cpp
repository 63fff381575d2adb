/*
 * Checks a byte limit shared by several holders, and the shares that hold parts of it. Bytes are
 * taken whole or not at all (take, grow), or as far as they last (take_up_to, grow_up_to). They
 * return through give, shrink or the end of a share, so each held() figure follows from the steps
 * before it.
 */
#include "base/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lunso::base {
namespace {

TEST(ByteBudget, TakesWhatIsLeftAndNeverMore) {
  ByteBudget budget(100);
  EXPECT_EQ(budget.take_up_to(60), 60u);
  EXPECT_FALSE(budget.take(41)) << "all or nothing";
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_EQ(budget.take_up_to(70), 40u) << "what is left";
  EXPECT_EQ(budget.take_up_to(1), 0u);
  // Zero bytes are granted even while all 100 are held.
  EXPECT_TRUE(budget.take(0));
  budget.give(100);
  EXPECT_TRUE(budget.take(100));
  budget.give(100);
  EXPECT_EQ(budget.held(), 0u);
}

// Many takers at once: what they hold together never passes the limit, and all of it comes back.
TEST(ByteBudget, TakersAtOnceStayWithinTheLimit) {
  ByteBudget budget(1000);
  std::atomic<bool> passed{false};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Wants run from 1 to 400, so eight takers can ask for far more than 1000 and run into
        // refusals and partial grants.
        const std::size_t want = 1 + static_cast<std::size_t>((i * 37 + t * 101) % 400);
        const std::size_t got = (i % 2) ? budget.take_up_to(want) : (budget.take(want) ? want : 0);
        if (budget.held() > budget.limit()) passed = true;
        budget.give(got);
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BudgetShare, MovesSplitsAndGivesBackOnce) {
  ByteBudget budget(100);
  {
    BudgetShare a(budget);
    EXPECT_TRUE(a.grow(30));
    EXPECT_EQ(a.grow_up_to(200), 70u);
    EXPECT_FALSE(a.grow(1));
    BudgetShare line = a.split(40);  // no moment in which another could take these 40
    EXPECT_EQ(budget.held(), 100u);
    EXPECT_EQ(line.size(), 40u);
    EXPECT_EQ(a.size(), 60u);
    a.shrink(10);
    EXPECT_EQ(budget.held(), 90u);
    BudgetShare queue(budget);
    // The 40 bytes change hands between shares; the budget's count stays at 90.
    queue.absorb(std::move(line));
    EXPECT_EQ(line.size(), 0u);
    EXPECT_EQ(queue.size(), 40u);
    BudgetShare moved = std::move(queue);
    moved.shrink(1000);  // gives back what it holds, no more
    EXPECT_EQ(budget.held(), 50u);
    // Assigning over a share first returns its own 50 bytes.
    a = BudgetShare(budget);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(a.grow(5));
  }
  EXPECT_EQ(budget.held(), 0u) << "a share gives back as it ends";

  // Made without a budget, so there is no limit to refuse by.
  BudgetShare unbounded;  // counts, and is never refused
  EXPECT_TRUE(unbounded.grow(std::size_t(1) << 40));
  EXPECT_EQ(unbounded.grow_up_to(7), 7u);
  EXPECT_EQ(unbounded.size(), (std::size_t(1) << 40) + 7);
}

} // namespace
} // namespace lunso::base
