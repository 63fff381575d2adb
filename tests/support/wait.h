#pragma once
// Waiting for the state a test checks rather than sleeping for a time assumed long enough: on a
// loaded machine any fixed time is sometimes too short, and a check of absence after it passes
// without having seen anything.
#include <chrono>
#include <thread>

namespace lunso::test_support {

// Whether `done()` came true within `bound`, asking it every `pause`. It is asked once more at the
// end, so that a state reached during the last pause counts.
template <typename Condition>
bool wait_until(Condition&& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
  }
  return static_cast<bool>(done());
}

} // namespace lunso::test_support
