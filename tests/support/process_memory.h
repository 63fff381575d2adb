#pragma once
// A process's memory as the kernel reports it in /proc/<pid>/status.
#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace lunso::test_support {

// The figure of `key` ("VmRSS": resident now, "VmHWM": the peak of resident memory) in bytes, of
// the process `pid` (this one by default); 0 when it cannot be read.
inline std::size_t memory_bytes(std::string_view key, pid_t pid = 0) {
  std::ifstream status(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) << 10;
    }
  }
  return 0;
}

// Starts the peak ("VmHWM") of this process anew from what is resident now; false where the
// kernel does not allow it.
inline bool reset_memory_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

} // namespace lunso::test_support
