#include "base/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace lunso::base {
namespace {

// Reference values from an independent SipHash-1-3 with a zero key, across the 8-byte block
// boundaries and a message ending in a byte above 0x7f.
TEST(SipHash13, MatchesReferenceValuesWithZeroKey) {
  std::string block64;
  for (int i = 0; i < 64; ++i) block64.push_back(static_cast<char>(i));
  struct Case {
    std::string data;
    std::uint64_t hash;
  } cases[] = {
      {"abc", 0xc03bc3a0042630f2ULL},
      {std::string("sk-0123456789abcdef\xff"), 0x43cb2450cdcc259eULL},
      {block64, 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(0, 0, c.data), c.hash) << c.data.size();
}

}  // namespace
}  // namespace lunso::base
