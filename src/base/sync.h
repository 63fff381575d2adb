#pragma once
// One-shot values with a time-limited wait, a lock that can change threads, and a bounded
// multi-producer channel.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lunso::base {

// A value sent once and received once. Sender and receiver share the state, so either
// side may go away first: a send to a dropped receiver is discarded, and a receiver whose
// sender was dropped unsent wakes at once with nothing.
template <typename T>
class OneShot {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;  // sent, or the sender was dropped
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        m_state = std::move(other.m_state);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Returns false when a value was already sent through this sender.
    bool send(T value) {
      if (!m_state) return false;
      {
        std::lock_guard lock(m_state->m);
        if (m_state->closed) return false;
        m_state->value.emplace(std::move(value));
        m_state->closed = true;
      }
      m_state->cv.notify_all();
      m_state.reset();
      return true;
    }

   private:
    void close() {
      if (!m_state) return;
      {
        std::lock_guard lock(m_state->m);
        m_state->closed = true;
      }
      m_state->cv.notify_all();
      m_state.reset();
    }
    std::shared_ptr<State> m_state;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    // Waits at most `limit`; nothing when the time ran out or the sender went away.
    template <typename Rep, typename Period>
    std::optional<T> wait_for(std::chrono::duration<Rep, Period> limit) {
      std::unique_lock lock(m_state->m);
      m_state->cv.wait_for(lock, limit, [&] { return m_state->closed; });
      if (!m_state->value) return std::nullopt;
      std::optional<T> out = std::move(m_state->value);
      m_state->value.reset();
      return out;
    }
    std::optional<T> wait() {
      std::unique_lock lock(m_state->m);
      m_state->cv.wait(lock, [&] { return m_state->closed; });
      std::optional<T> out = std::move(m_state->value);
      m_state->value.reset();
      return out;
    }

   private:
    std::shared_ptr<State> m_state;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// A lock that one thread may take and another let go of (a write begun on one thread and
// finished on another, still under it). std::binary_semaphore would do, but every release of
// it is a system call, waiter or not; this one costs none while nobody waits.
class HandOffLock {
 public:
  void acquire() {
    std::unique_lock lock(m_mutex);
    m_free.wait(lock, [&] { return !m_held; });
    m_held = true;
  }
  bool try_acquire() {
    std::lock_guard lock(m_mutex);
    if (m_held) return false;
    m_held = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(m_mutex);
      m_held = false;
    }
    m_free.notify_one();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_free;
  bool m_held = false;
};

// A bounded FIFO channel. `send` blocks while full; `close` wakes everyone: senders fail
// and receivers drain what is left, then get nothing.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

  bool send(T value) {
    std::unique_lock lock(m_mutex);
    m_not_full.wait(lock, [&] { return m_closed || m_items.size() < m_capacity; });
    if (m_closed) return false;
    m_items.push_back(std::move(value));
    lock.unlock();
    m_not_empty.notify_one();
    return true;
  }

  // Sends without waiting; false when full or closed.
  bool try_send(T value) {
    std::unique_lock lock(m_mutex);
    if (m_closed || m_items.size() >= m_capacity) return false;
    m_items.push_back(std::move(value));
    lock.unlock();
    m_not_empty.notify_one();
    return true;
  }

  std::optional<T> receive() {
    std::unique_lock lock(m_mutex);
    m_not_empty.wait(lock, [&] { return m_closed || !m_items.empty(); });
    return take(lock);
  }

  template <typename Rep, typename Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(m_mutex);
    m_not_empty.wait_for(lock, limit, [&] { return m_closed || !m_items.empty(); });
    return take(lock);
  }

  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_not_empty.notify_all();
    m_not_full.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (m_items.empty()) return std::nullopt;
    std::optional<T> out(std::move(m_items.front()));
    m_items.pop_front();
    lock.unlock();
    m_not_full.notify_one();
    return out;
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_not_empty;
  std::condition_variable m_not_full;
  std::deque<T> m_items;
  std::size_t m_capacity;
  bool m_closed = false;
};

} // namespace lunso::base
