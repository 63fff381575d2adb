// Whether the running copy is the one the Debian package installed: the listing match, and
// the finding against a stand-in `dpkg-query` on a test-only PATH.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "desktop/os/linux/update/update_linux.h"
#include "support/temp_dir.h"

namespace lunso::os {
namespace {

// Checks in two steps that the running copy counts as Debian-installed. lists_file is tested as a
// plain text match, then find_deb_install is run through DpkgStub, whose shell script takes the
// place of the package query. The fixture's find() builds the probe and passes the script its
// behaviour through environment entries, so each row controls the listing and how the script ends.
// A finding is the executable's path as given; the refusals expect nullopt, not an error.
TEST(ListsFile, MatchesWholeLinesOnly) {
  const std::string path = "/usr/bin/lunso";
  // A carriage return belongs to the line end only when a newline follows it directly: "\r\n"
  // matches, "\r\r\n" leaves one "\r" in the line, and a lone final "\r" is part of the text.
  // Other blanks are never trimmed.
  struct Case {
    const char* listing;
    bool listed;
  } cases[] = {
      {"/.\n/usr\n/usr/bin\n/usr/bin/lunso\n", true},
      {"/usr/bin/lunso", true},
      {"/usr/bin/lunso\r\n/usr/share\r\n", true},
      {"/usr/bin/lunso \n", false},
      {"/usr/bin/lunso\t\n", false},
      {"/usr/bin/lunso2\n", false},
      {"diverted by x to: /usr/bin/lunso\n", false},
      {"/usr/bin/lunso\r\r\n", false},
      {"/usr/bin/lunso\r", false},
      {"", false},
      {"\n\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lists_file(path, c.listing), c.listed) << c.listing;
}

// A folder holding a stand-in `dpkg-query` that checks its arguments and environment, prints
// $LISTING and ends with $STATUS.
class DpkgStub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    // Wrong arguments end with 9 and a locale other than C with 8, both before anything is
    // printed, so a wrong call makes the rows that expect a path fail. The listing is printed
    // before the kill, so a killed run has already delivered its full output.
    std::ofstream(m_dir + "/dpkg-query") << "#!/bin/sh\n"
                                             "[ \"$#\" = 3 ] && [ \"$1\" = -L ] && [ \"$2\" = -- ] && [ \"$3\" = lunso ] || exit 9\n"
                                             "[ \"$LC_ALL\" = C ] || exit 8\n"
                                             "printf '%s' \"$LISTING\"\n"
                                             "[ -n \"$KILL\" ] && kill -9 $$\n"
                                             "exit \"${STATUS:-0}\"\n";
    chmod((m_dir + "/dpkg-query").c_str(), 0755);
  }

  std::optional<std::string> find(std::string_view kind, std::string exe, std::vector<std::string> extra,
                                   bool with_stub = true) {
    // PATH names this one folder, so a real dpkg-query cannot answer. The German locale passes the
    // script's check only if find_deb_install replaces it with C. Without the stub, PATH points to
    // a folder that is never created.
    std::vector<std::string> env = {"PATH=" + (with_stub ? m_dir : m_dir + "/none"), "LC_ALL=de_DE.UTF-8"};
    env.insert(env.end(), extra.begin(), extra.end());
    return find_deb_install(DebProbe{kind, std::move(exe), std::move(env)});
  }

  test_support::TempDir m_made{"lunso-dpkg"};
  // Initialised from m_made, so it must stay declared after it.
  const std::string& m_dir = m_made.path();
};

TEST_F(DpkgStub, FindsOnlyAListedDebCopyInUsrBin) {
  const std::string listed = "LISTING=/.\n/usr/bin/lunso\r\n/usr/share/doc/lunso\n";
  // The "not packaged", "other kind", "not installed" and "killed" rows all carry a listing that
  // matches, so only the kind or the way the query ended can refuse them. The doubled separators
  // come back as they were given, not normalised.
  struct Case {
    const char* name;
    std::string_view kind;
    std::string exe;
    std::vector<std::string> env;
    std::optional<std::string> found;
  } cases[] = {
      {"listed", "deb", "/usr/bin/lunso", {listed}, "/usr/bin/lunso"},
      {"doubled and trailing separators", "deb", "//usr//bin/lunso", {"LISTING=//usr//bin/lunso\n"}, "//usr//bin/lunso"},
      {"not packaged", "none", "/usr/bin/lunso", {listed}, std::nullopt},
      {"other kind", "rpm", "/usr/bin/lunso", {listed}, std::nullopt},
      {"build folder", "deb", "/work/build/lunso", {listed}, std::nullopt},
      {"below /usr/bin", "deb", "/usr/bin/x/lunso", {listed}, std::nullopt},
      {"trailing blank", "deb", "/usr/bin/lunso", {"LISTING=/usr/bin/lunso \n"}, std::nullopt},
      {"part of a line", "deb", "/usr/bin/lunso", {"LISTING=/usr/bin/lunso.old\n"}, std::nullopt},
      {"no match", "deb", "/usr/bin/lunso", {"LISTING=/usr/bin/other\n"}, std::nullopt},
      {"not installed", "deb", "/usr/bin/lunso", {listed, "STATUS=1"}, std::nullopt},
      {"killed", "deb", "/usr/bin/lunso", {listed, "KILL=1"}, std::nullopt},
      {"other package name", "deb", "/usr/bin/lunso-beta", {listed}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(find(c.kind, c.exe, c.env), c.found) << c.name;
}

TEST_F(DpkgStub, NothingWithoutTheQueryOrTheExecutable) {
  EXPECT_EQ(find("deb", "/usr/bin/lunso", {"LISTING=/usr/bin/lunso\n"}, false), std::nullopt);
  // The stub is on PATH here; what is missing is the executable's path.
  EXPECT_EQ(find_deb_install(DebProbe{"deb", std::nullopt, std::vector<std::string>{"PATH=" + m_dir}}), std::nullopt);
  // The listing holds the very same bytes, so the refusal comes from the path not being valid
  // UTF-8.
  EXPECT_EQ(find("deb", "/usr/bin/lun\xffso", {"LISTING=/usr/bin/lun\xffso\n"}), std::nullopt);
}

TEST(PackageKind, UnpackagedBuildIsNone) {
  EXPECT_EQ(package_kind(), "none");
  EXPECT_EQ(installed(), std::nullopt);
}

} // namespace
} // namespace lunso::os
