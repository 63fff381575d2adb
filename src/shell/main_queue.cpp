#include "shell/main_queue.h"

#include <exception>
#include <string>

#include "base/log.h"

namespace lunso::shell {

bool MainQueue::post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_items.push_back(std::move(fn));
    if (!m_scheduled) {
      m_scheduled = true;
      wake = true;
    }
  }
  if (wake && m_wake) m_wake();
  return true;
}

void MainQueue::drain() {
  // Items are taken one at a time from the front: when one of them runs a nested main loop (a
  // modal dialog, a wait for the clipboard), the drain inside that loop goes on with the oldest
  // waiting item, so work still runs in posting order. Work posted once this drain has begun
  // is left to a later drain, which its post has scheduled.
  std::size_t budget;
  {
    std::lock_guard lock(m_mutex);
    budget = m_items.size();
    m_scheduled = false;
  }
  for (; budget > 0; --budget) {
    std::function<void()> fn;
    {
      std::lock_guard lock(m_mutex);
      if (m_items.empty()) break;
      fn = std::move(m_items.front());
      m_items.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::error(std::string("[shell] main-thread work ended with an exception: ") + e.what());
    } catch (...) {
      base::log::error("[shell] main-thread work ended with an exception");
    }
    fn = nullptr;
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_items);
  }
}

bool MainQueue::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

} // namespace lunso::shell
