#pragma once
// Fake agent tools for the agent-runtime tests: "#!/bin/sh" scripts in a folder of their own that
// is the children's whole PATH (never /usr/bin or /bin, where a real `node` lives); they call
// utilities by absolute path.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "desktop/agent/spawner.h"
#include "desktop/vault/vault_test_support.h"

namespace lunso::testing {

// The application ignores SIGPIPE from its first step; so do the tests, where a run's input
// writer meets a child that has gone.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

class FakeTools {
 public:
  FakeTools() { make_dir(bin()); }
  std::string bin() const { return m_tmp / "bin"; }
  std::string path(const std::string& name) const { return m_tmp / name; }
  const std::string& root() const { return m_tmp.path(); }

  // Writes an executable "#!/bin/sh" script `name` in the fake folder and answers its path.
  std::string tool(const std::string& name, const std::string& body, const std::string& dir = "") const {
    std::string folder = dir.empty() ? bin() : dir;
    make_dir(folder);
    std::string file = folder + "/" + name;
    write_file(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }

  // A command for a fake tool with all three streams piped, leading its own group.
  base::ChildSpec command(const std::string& program) const {
    base::ChildSpec cmd;
    cmd.program = program;
    cmd.argv = {program};
    cmd.env = std::vector<std::string>{"PATH=" + bin(), "T=" + m_tmp.path()};
    cmd.in = base::Stdio::Pipe;
    cmd.out = base::Stdio::Pipe;
    cmd.err = base::Stdio::Pipe;
    cmd.new_group = true;
    return cmd;
  }

 private:
  TempDir m_tmp;
};

// An environment reader over variables the test fills in (and may change) later.
inline auto env_of(const std::map<std::string, std::string>& vars) {
  return [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Whether the process runs: present and not a zombie.
inline bool alive(long pid) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;  // a process reaped while its file is read fails the read (ESRCH)
  }
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z';
}

// Waits up to `limit` for the process to be gone.
inline bool gone_within(long pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The number of this process's threads.
inline std::size_t thread_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Waits up to `limit` for a file a fake writes, and answers its content.
inline std::string wait_for_file(const std::string& file, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto text = read_file(file); text && !text->empty() && text->back() == '\n') return *text;
    if (std::chrono::steady_clock::now() > end) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace lunso::testing
