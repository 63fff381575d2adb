#pragma once
// A process's memory as the kernel reports it in /proc/<pid>/status.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>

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

// The resident memory, together, of the processes descended from this one whose name begins
// with `name` (the kernel's 15-byte name: "WebKitWebProces" for the web engine's page processes).
inline std::size_t descendants_memory_bytes(std::string_view name) {
  const pid_t self = ::getpid();
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      std::string text;
      try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        continue;  // a process that ends while its file is read fails the read (ESRCH)
      }
      const auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
      procs[pid] = {static_cast<pid_t>(std::atol(text.c_str() + close + 4)), text.substr(open + 1, close - open - 1)};
    }
    ::closedir(dir);
  }
  std::size_t total = 0;
  for (const auto& [pid, info] : procs) {
    if (!info.second.starts_with(name)) continue;
    for (pid_t up = info.first; up > 1 && procs.count(up); up = procs[up].first) {
      if (up == self) {
        total += memory_bytes("VmRSS", pid);
        break;
      }
    }
  }
  return total;
}

// Starts the peak ("VmHWM") of this process anew from what is resident now; false where the
// kernel does not allow it.
inline bool reset_memory_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

} // namespace lunso::test_support
