#pragma once
// Overrides read from the environment only by a test build (CMake option LUNSO_TEST_HOOKS, which
// the package build turns off): the end-to-end update test points an installed copy at a local
// update site, a certificate authority of its own and a stand-in for pkexec. Every other build
// ignores these variables, so that nobody can redirect a user's updates through them.
#include <optional>
#include <string>

namespace lunso::app {

struct TestHooks {
  std::optional<std::string> pkexec;   // LUNSO_TEST_PKEXEC
  std::optional<std::string> site;     // LUNSO_TEST_SITE
  std::optional<std::string> ca_file;  // LUNSO_TEST_CAFILE
};

// Whether this build reads the variables at all.
bool test_hooks_built();
// The variables that are set and not empty; nothing in a build without the hooks.
TestHooks test_hooks();

} // namespace lunso::app
