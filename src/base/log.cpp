/*
 * Passes each record to one replaceable sink, shared by all threads under a mutex.
 */
#include "base/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace lunso::base::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_has_sink{false};
} // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

void record(Level level, std::string_view text) {
  // The common case, no sink, costs one atomic load.
  if (!g_has_sink.load(std::memory_order_acquire)) return;
  // This reference keeps the sink alive if set_sink replaces it meanwhile; called after unlocking,
  // a sink may itself call set_sink without deadlock.
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(level, text);
}

} // namespace lunso::base::log
