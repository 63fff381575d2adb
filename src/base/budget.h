#pragma once
// One bound on the bytes held of what came from outside, shared by every connection or run that
// takes from it: a bound per line or per connection is no bound on memory when there are many.
#include <atomic>
#include <cstddef>

namespace lunso::base {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : m_limit(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes as many of `n` bytes as are left: the number taken, 0 when none are.
  std::size_t take_up_to(std::size_t n);
  // Takes all `n` bytes, or nothing when fewer are left.
  bool take(std::size_t n);
  void give(std::size_t n);

  std::size_t held() const { return m_held.load(); }
  std::size_t limit() const { return m_limit; }

 private:
  std::atomic<std::size_t> m_held{0};
  const std::size_t m_limit;
};

// Bytes taken from a budget, given back when the share ends; it moves with what it counts. A
// share without a budget counts its size and is never refused.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(ByteBudget& budget) : m_budget(&budget) {}
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { release(); }

  std::size_t size() const { return m_size; }
  ByteBudget* budget() const { return m_budget; }

  // Takes `n` more, or nothing when the budget has fewer left.
  bool grow(std::size_t n);
  // Takes as many of `n` more as the budget has left: the number taken.
  std::size_t grow_up_to(std::size_t n);
  // Gives `n` back (all of it when it holds less).
  void shrink(std::size_t n);
  // Hands `n` of its bytes (at most all) to a new share of the same budget, without giving them
  // back in between, so that nobody else can take them meanwhile.
  BudgetShare split(std::size_t n);
  // Takes over what `other`, a share of the same budget, holds.
  void absorb(BudgetShare&& other);
  // Gives everything back.
  void release() { shrink(m_size); }

 private:
  ByteBudget* m_budget = nullptr;
  std::size_t m_size = 0;
};

} // namespace lunso::base
