/*
 * Answers whether AVX2 code may run from a processor check made once and a switch that can be
 * flipped at run time.
 */
#include "base/cpu.h"

#include <atomic>

namespace lunso::base {
namespace {

std::atomic<bool> g_aside{false};

bool has_avx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

} // namespace

bool use_avx2() { return has_avx2() && !g_aside.load(std::memory_order_relaxed); }

void set_aside_avx2(bool aside) { g_aside.store(aside, std::memory_order_relaxed); }

} // namespace lunso::base
