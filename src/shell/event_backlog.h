#pragma once
// What an event source has on its way to the pages, and how one event goes out. A source that
// can wait (an agent's output, an MCP connection) counts its events in a backlog of its own and
// stops reading its input while the backlog is over its share or the application holds more
// than its bound; the shell's event flow (shell/event_flow.h) gives the bytes back as the pages
// run them. Pure C++ and header-only: the feature modules use it without the shell's library.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lunso::shell {

// Bytes handed to one page whose script has not completed: nothing more goes to that page until
// one completes (an event larger than this goes alone once nothing else is out).
inline constexpr std::size_t kPageBytesInFlight = std::size_t(4) << 20;
// What one script carries at most, unless one event alone is larger: the page runs a script in
// one go, and a shorter one keeps it answering between them.
inline constexpr std::size_t kScriptBytes = std::size_t(256) << 10;
// Event bytes held on this side, waiting or out, all web views together: past it every source
// that can wait does (an event of 64 MiB counts whole while it is out).
inline constexpr std::size_t kEventBytesHeld = std::size_t(64) << 20;
// What one waiting source may have on its way before it stops reading.
inline constexpr std::size_t kSourceShare = std::size_t(8) << 20;

// What all sources of one application hold, against kEventBytesHeld.
struct EventPool {
  explicit EventPool(std::size_t limit) : limit(limit) {}
  std::atomic<std::size_t> held{0};
  const std::size_t limit;
};

// One source's events not yet run by their pages. Any thread.
class EventBacklog {
 public:
  explicit EventBacklog(std::size_t share = kSourceShare) : m_share(share) {}
  EventBacklog(const EventBacklog&) = delete;
  EventBacklog& operator=(const EventBacklog&) = delete;

  std::size_t held() const;
  std::size_t share() const { return m_share; }
  // Its own bytes within its share, and the application's under their bound.
  bool has_room() const;
  // Blocks until there is room; false when `stop` (a descriptor, -1 for none) became readable
  // first. Only for a thread of the source's own: never the main thread or a runtime worker.
  bool wait_for_room(int stop = -1) const;

  // The emitting side: `n` bytes on their way, counted in `pool` as well; then given back.
  void add(std::size_t n, const std::shared_ptr<EventPool>& pool);
  void give(std::size_t n);

 private:
  bool room_locked() const;

  const std::size_t m_share;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_room;
  std::size_t m_held = 0;
  std::shared_ptr<EventPool> m_pool;  // the last one it was counted in
};

// How one event goes out, beyond its name and payload.
struct EmitOptions {
  std::optional<std::string> to;          // one web view's label; none: every app window
  std::shared_ptr<EventBacklog> backlog;  // counts the event until its pages have run it
  std::shared_ptr<const void> held;       // kept for as long as the event is on its way
  // A report of which only the latest counts (a page's title): one with the same key that has
  // not been handed to its page yet is dropped, and this one goes last.
  std::string latest;
};

namespace event_backlog_detail {
// A waiting source looks at the application's bound and at its stop descriptor this often; its
// own bytes coming back wake it at once.
inline constexpr std::chrono::milliseconds kWaitSlice{20};

inline bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}
} // namespace event_backlog_detail

inline std::size_t EventBacklog::held() const {
  std::lock_guard lock(m_mutex);
  return m_held;
}

inline bool EventBacklog::room_locked() const {
  return m_held <= m_share && (!m_pool || m_pool->held.load() <= m_pool->limit);
}

inline bool EventBacklog::has_room() const {
  std::lock_guard lock(m_mutex);
  return room_locked();
}

inline bool EventBacklog::wait_for_room(int stop) const {
  std::unique_lock lock(m_mutex);
  while (!room_locked()) {
    m_room.wait_for(lock, event_backlog_detail::kWaitSlice);
    if (event_backlog_detail::readable(stop)) return false;
  }
  return true;
}

inline void EventBacklog::add(std::size_t n, const std::shared_ptr<EventPool>& pool) {
  std::lock_guard lock(m_mutex);
  m_held += n;
  if (m_pool != pool) m_pool = pool;
}

inline void EventBacklog::give(std::size_t n) {
  {
    std::lock_guard lock(m_mutex);
    m_held -= std::min(n, m_held);
  }
  m_room.notify_all();
}

} // namespace lunso::shell
