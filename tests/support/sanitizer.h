#pragma once
// Tests that bound a process's resident memory, under AddressSanitizer. Its allocator keeps freed
// memory in a quarantine (256 MiB by default, to find uses after free), so the resident size grows
// with everything that passed through the process, whatever it held at once. A process measured
// runs without it; what is still counted beside the program's own memory is the shadow (an eighth of
// what is held), which a bound meant for a whole copy of a large line still tells apart.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace lunso::test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The sanitizer's options for a process whose memory is measured: `current` (the value of
// ASAN_OPTIONS so far, or null) with the quarantine turned off.
inline std::string options_without_quarantine(const char* current) {
  std::string options = current ? current : "";
  if (!options.empty()) options += ':';
  return options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

// The entry for a measured child's environment ("ASAN_OPTIONS=…"); empty in the ordinary build.
inline std::string measured_child_environment() {
  if (!kAddressSanitizer) return {};
  return "ASAN_OPTIONS=" + options_without_quarantine(std::getenv("ASAN_OPTIONS"));
}

// For a test that measures this process's own peak. Under AddressSanitizer, runs the calling test
// again in a process of this test program without the quarantine, reports its outcome here and
// answers true: the caller returns. False in the ordinary build and in that process, where the test
// goes on.
inline bool ran_apart_without_quarantine() {
  if (!kAddressSanitizer) return false;
  const char* current = std::getenv("ASAN_OPTIONS");
  if (current && std::string_view(current).find("quarantine_size_mb=0") != std::string_view::npos) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string options = "ASAN_OPTIONS=" + options_without_quarantine(current);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env.push_back(*e);
  }
  env.push_back(options.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) {
    ADD_FAILURE() << "the test could not run apart";
    return true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed without the quarantine (above)";
  return true;
}

} // namespace lunso::test_support
