/*
 * Supplies the update overrides from the environment in a test build, and empty ones otherwise,
 * with the choice made at compile time.
 */
#include "app/test_hooks.h"

#include <cstdlib>

namespace lunso::app {

#ifdef LUNSO_TEST_HOOKS

bool test_hooks_built() { return true; }

TestHooks test_hooks() {
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so `update_init` keeps the configured site.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  return TestHooks{read("LUNSO_TEST_PKEXEC"), read("LUNSO_TEST_SITE"), read("LUNSO_TEST_CAFILE")};
}

#else

bool test_hooks_built() { return false; }

TestHooks test_hooks() { return {}; }

#endif

} // namespace lunso::app
