/*
 * Compares versions pairwise from a list sorted lowest to highest, then checks that build metadata
 * leaves the order unchanged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "config/semver.h"

namespace lunso::config {
namespace {

SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVerPrecedence, AscendingChainAndTies) {
  const std::vector<const char*> ascending = {
      "0.9.99",        "1.0.0-1",      "1.0.0-2",          "1.0.0-10",     "1.0.0-alpha", "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
      "1.0.1",         "1.9.0",        "1.10.0",           "2.0.0",        "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    // Both loops cover the full list, so pairs are compared in both directions and versions with
    // themselves. `i <=> j` gives the expected result: "1.0.0-2" at index 2 comes before
    // "1.0.0-10" at index 3, so numeric parts compare as numbers, not as text.
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(compare_precedence(v(ascending[i]), v(ascending[j])), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(compare_precedence(v("1.0.0+build.1"), v("1.0.0+other")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+b"), v("1.0.0-rc.1")), std::strong_ordering::equal);
}

} // namespace
} // namespace lunso::config
