/*
 * Counts bytes against a shared limit in one atomic counter, without a lock. A share remembers
 * what it took, and its destructor gives that back. Splitting and absorbing move bytes between
 * shares and leave the counter alone.
 */
#include "base/budget.h"

#include <algorithm>
#include <utility>

namespace lunso::base {

std::size_t ByteBudget::take_up_to(std::size_t n) {
  std::size_t held = m_held.load();
  for (;;) {
    // With limit 100 and held 90, asking for 30 takes 10.
    const std::size_t taken = std::min(n, m_limit - std::min(held, m_limit));
    if (taken == 0) return 0;
    // On failure held is reloaded, so the next round recomputes.
    if (m_held.compare_exchange_weak(held, held + taken)) return taken;
  }
}

bool ByteBudget::take(std::size_t n) {
  std::size_t held = m_held.load();
  for (;;) {
    // Subtracting avoids the wrap that held + n could have.
    if (held > m_limit || n > m_limit - held) return false;
    if (m_held.compare_exchange_weak(held, held + n)) return true;
  }
}

void ByteBudget::give(std::size_t n) { m_held.fetch_sub(n); }

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : m_budget(other.m_budget), m_size(std::exchange(other.m_size, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    // The old bytes must go back before m_budget is replaced.
    release();
    m_budget = other.m_budget;
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

bool BudgetShare::grow(std::size_t n) {
  if (m_budget && !m_budget->take(n)) return false;
  m_size += n;
  return true;
}

std::size_t BudgetShare::grow_up_to(std::size_t n) {
  const std::size_t taken = m_budget ? m_budget->take_up_to(n) : n;
  m_size += taken;
  return taken;
}

void BudgetShare::shrink(std::size_t n) {
  n = std::min(n, m_size);
  if (m_budget) m_budget->give(n);
  m_size -= n;
}

BudgetShare BudgetShare::split(std::size_t n) {
  n = std::min(n, m_size);
  BudgetShare out;
  out.m_budget = m_budget;
  out.m_size = n;
  m_size -= n;
  return out;
}

void BudgetShare::absorb(BudgetShare&& other) {
  if (&other == this) return;
  // Zeroing other keeps its destructor from giving these bytes back too.
  m_size += std::exchange(other.m_size, 0);
}

} // namespace lunso::base
