// The update test's overrides are read by a test build only: in any other build, setting the
// variables must not redirect where updates come from or what installs them. This file is built
// twice, as the project is configured and once more with the hooks compiled in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/test_hooks.h"

#ifndef LUNSO_EXPECT_TEST_HOOKS
#error "LUNSO_EXPECT_TEST_HOOKS must say whether this build has the test hooks"
#endif

namespace {

using lunso::app::test_hooks;
using lunso::app::test_hooks_built;

std::optional<std::string> expected(const char* value) {
  if (!LUNSO_EXPECT_TEST_HOOKS || value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void put(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

TEST(TestHooks, ReadOnlyByATestBuild) {
  EXPECT_EQ(test_hooks_built(), static_cast<bool>(LUNSO_EXPECT_TEST_HOOKS));
  struct Case {
    const char* pkexec;
    const char* site;
    const char* ca_file;
  };
  const Case cases[] = {
      {"/tmp/fake-pkexec", "https://127.0.0.1:8443", "/tmp/ca.pem"},
      {nullptr, "https://127.0.0.1:1", nullptr},
      {"", "", ""},  // empty counts as unset
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    put("LUNSO_TEST_PKEXEC", c.pkexec);
    put("LUNSO_TEST_SITE", c.site);
    put("LUNSO_TEST_CAFILE", c.ca_file);
    const auto hooks = test_hooks();
    SCOPED_TRACE(c.site == nullptr ? "(unset)" : c.site);
    EXPECT_EQ(hooks.pkexec, expected(c.pkexec));
    EXPECT_EQ(hooks.site, expected(c.site));
    EXPECT_EQ(hooks.ca_file, expected(c.ca_file));
  }
}

} // namespace
