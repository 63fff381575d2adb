#pragma once
// The error and warning records of the logging facade, collected while the capture lives (from
// any thread).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace lunso::test_support {

class LogCapture {
 public:
  LogCapture() {
    base::log::set_sink([this](base::log::Level level, std::string_view text) {
      std::lock_guard lock(m_mutex);
      if (level == base::log::Level::Error) m_records.emplace_back(text);
      if (level == base::log::Level::Warn) m_warnings.emplace_back(text);
    });
  }
  ~LogCapture() { base::log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The error records.
  std::vector<std::string> records() {
    std::lock_guard lock(m_mutex);
    return m_records;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(m_mutex);
    return m_warnings;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_records;
  std::vector<std::string> m_warnings;
};

} // namespace lunso::test_support
