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
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_items);
    m_scheduled = false;
  }
  for (auto& fn : batch) {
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
