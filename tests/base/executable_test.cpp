/*
 * Checks that current_executable gives the running test program's path, ending in "/base_tests",
 * and that it may be executed.
 */
#include "base/executable.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace lunso::base {
namespace {

TEST(CurrentExecutable, IsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  EXPECT_TRUE(exe->ends_with("/base_tests")) << *exe;
  EXPECT_EQ(::access(exe->c_str(), X_OK), 0);
}

} // namespace
} // namespace lunso::base
