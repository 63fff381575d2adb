#pragma once
// What a process that may write in a shared folder can do to win the race between a check of a
// path and its use: two entries of one folder trade places over and over (renameat2 with
// RENAME_EXCHANGE, so the name never goes missing), on a thread of their own while the object
// lives. Typically a file or folder and a symbolic link to one outside: the name is now the one,
// now the other.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace lunso::test_support {

class SwapLoop {
 public:
  SwapLoop(std::string a, std::string b) : m_a(std::move(a)), m_b(std::move(b)) {
    m_thread = std::thread([this] {
      while (!m_stop.load(std::memory_order_relaxed)) {
        if (::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) != 0) {
          m_error = errno;
          return;
        }
        m_swaps.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~SwapLoop() { stop(); }
  SwapLoop(const SwapLoop&) = delete;
  SwapLoop& operator=(const SwapLoop&) = delete;

  // Ends the trading; each entry stays where the last trade left it.
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  std::uint64_t swaps() const { return m_swaps.load(); }
  // The errno of a trade that failed (the loop then ended), or 0.
  int error() const { return m_error.load(); }

 private:
  std::string m_a;
  std::string m_b;
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_swaps{0};
  std::atomic<int> m_error{0};
  std::thread m_thread;
};

// Calls `once` over and over for `duration`; answers how many times.
inline std::uint64_t repeat_for(std::chrono::milliseconds duration, const std::function<void()>& once) {
  const auto end = std::chrono::steady_clock::now() + duration;
  std::uint64_t calls = 0;
  while (std::chrono::steady_clock::now() < end) {
    once();
    ++calls;
  }
  return calls;
}

} // namespace lunso::test_support
