#pragma once
// Shared state: one object per type, registered once, looked up by type from any thread.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace lunso::shell {

class StateRegistry {
 public:
  // Registers `value` as the one object of type T. A second registration of the same type
  // is refused (false) and leaves the first in place.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_mutex);
    return m_items.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  // The registered object of type T, or null when none is registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(std::type_index(typeid(T)));
    if (it == m_items.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <typename T>
  bool has() const {
    return get<T>() != nullptr;
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_items;
};

} // namespace lunso::shell
