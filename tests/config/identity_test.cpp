// Identity, package information and the version parser.
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.h"
#include "config/semver.h"

using namespace lunso::config;

TEST(Identity, NamesAndDescription) {
  const AppConfig c = make_app_config();
  EXPECT_EQ(c.product_name, "Lunso");
  EXPECT_EQ(c.lower_case_name, "lunso");
  // The dash is U+2014 with one space on each side: 59 bytes of UTF-8.
  EXPECT_EQ(kDescription.size(), 59u);
  EXPECT_EQ(kDescription.substr(0, 6), "Lunso ");
  // Offsets count bytes: "Lunso" takes 0 to 4, a space 5, the three-byte dash 6 to 8 and a space
  // 9, so the rest starts at 10.
  EXPECT_EQ(kDescription.substr(5, 5), " \xE2\x80\x94 ");
  EXPECT_EQ(kDescription.substr(10), "local-first LLM-conversation internalization wiki");
}

// The folder functions join the identifier to a base path, so it must remain a single path
// component.
TEST(Identity, IdentifierIsAReverseDomainNameUsableAsAFolderName) {
  const std::string id(app_identifier());
  EXPECT_EQ(make_app_config().identifier, id);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(id.find('.'), std::string::npos);
  // A slash would turn the one folder into nested ones.
  EXPECT_EQ(id.find('/'), std::string::npos);
  // On Unix a leading dot would make the folder hidden.
  EXPECT_NE(id.front(), '.');
  EXPECT_NE(id.back(), '.');
  EXPECT_EQ(id.find(".."), std::string::npos);
}

TEST(Identity, PackageInformation) {
  const PackageInfo p = make_package_info();
  EXPECT_EQ(p.name, "Lunso");
  EXPECT_EQ(p.version, (SemVer{0, 1, 31, "", ""}));
  EXPECT_EQ(p.authors, "Lunso");
  EXPECT_EQ(p.description, kDescription);
  // Empty pre-release and build parts add neither "-" nor "+" to the text.
  EXPECT_EQ(to_string(p.version), "0.1.31");
  EXPECT_EQ(make_app_config().version, p.version);
}

TEST(SemVerParse, AcceptsWellFormedVersions) {
  struct Case {
    const char* text;
    SemVer version;
  };
  // Only the first hyphen starts the pre-release, so "x-y-z.--" is kept whole. The last case is
  // 2^64 - 1, the largest value an unsigned 64-bit number can hold.
  const Case cases[] = {
      {"0.1.31", {0, 1, 31, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.2.3-alpha.1", {1, 2, 3, "alpha.1", ""}},
      {"1.2.3-0.3.7", {1, 2, 3, "0.3.7", ""}},
      {"1.2.3-x-y-z.--", {1, 2, 3, "x-y-z.--", ""}},
      {"1.2.3+build.5", {1, 2, 3, "", "build.5"}},
      {"1.2.3+001", {1, 2, 3, "", "001"}},  // leading zeros are allowed in build metadata
      {"1.2.3-rc.1+exp.sha.5114f85", {1, 2, 3, "rc.1", "exp.sha.5114f85"}},
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    const auto v = parse_semver(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.version) << c.text;
    // Parsing and printing must give back the same text, which is why build metadata such as "001"
    // is kept as a string.
    EXPECT_EQ(to_string(*v), c.text);
  }
}

// A version is at most 128 bytes, its pre-release and build parts at most 64 each.
TEST(SemVerParse, TakesVersionsUpToTheirBounds) {
  // The lengths separate the two limits. 6 + 64 + 1 + 57 is exactly 128; one more b makes the
  // build part 58, still within its own 64, so only the total refuses it. An extra a gives 71
  // bytes in all, so only the part limit applies.
  const std::string a64(64, 'a'), b57(57, 'b');
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"1.0.0-" + a64, true},
      {"1.0.0-" + a64 + "a", false},
      {"1.0.0+" + a64, true},
      {"1.0.0+" + a64 + "a", false},
      {"1.0.0-" + a64 + "+" + b57, true},  // 128 bytes
      {"1.0.0-" + a64 + "+" + b57 + "b", false},
      {"1.0.0-" + std::string(1 << 20, 'a'), false},
  };
  // Prints the size instead of the text, since one case is over a million characters long.
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.taken) << c.text.size();
}

TEST(SemVerParse, RefusesMalformedVersions) {
  // 18446744073709551616 is 2^64, which must be refused rather than wrap to 0. "1.2.3-01" fails
  // because a numeric pre-release identifier may not have a leading zero, although build metadata
  // may.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "a.b.c", "1.2.3-", "1.2.3+",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ",
                           "-1.2.3", "1.-2.3", "18446744073709551616.0.0", "1..3", "1.2.3-+"}) {
    EXPECT_FALSE(parse_semver(text).has_value()) << text;
  }
}

// Keeps parse_semver usable in constant expressions: a change that needs run-time work on this
// path stops the build, as does a failed parse.
static_assert(parse_semver("0.1.31")->patch == 31);
