/*
 * Checks the form and distinctness of 200 random tokens, and the answers of constant_time_equal;
 * its timing is not measured.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace lunso::base {
namespace {

TEST(RandomToken, IsThirtyTwoLowercaseHexAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = random_token();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
    // insert reports false when the set already holds the token.
    EXPECT_TRUE(seen.insert(t).second) << "repeated token " << t;
  }
}

TEST(ConstantTimeEqual, Table) {
  struct Case { std::string_view a, b; bool equal; };
  // The explicit length 3 keeps the byte after the NUL, so a comparison ending at the NUL would
  // fail here.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

} // namespace
} // namespace lunso::base
