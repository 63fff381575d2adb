/*
 * Checks the path functions first as pure text operations in tables, then the two functions that
 * consult the file system against a small tree of real files and links. The tables fix one shared
 * rule: empty components and inner "." vanish, while ".." stays and is not resolved. In the loops
 * each check prints the path that failed. The fixture tests fix the contrast: canonicalize follows
 * links and ".." and reports an errno value on failure, while canonicalize_existing returns a
 * plain path and resolves just the part that exists.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/temp_dir.h"

namespace lunso::base {
namespace {

using namespace std::string_view_literals;
using K = PathComponentKind;

// Flattens a component list into one string, so a table row can state the whole result: "a/../b"
// becomes "[a][up][b]". Normal text goes in as raw bytes, so a component really named "root" would
// print like the root itself; rows should avoid such names.
std::string show(const std::vector<PathComponent>& comps) {
  std::string out;
  for (const auto& c : comps) {
    out += '[';
    // There is no default case, so a kind added later would show up as "[]".
    switch (c.kind) {
      case K::Root: out += "root"; break;
      case K::Current: out += "cur"; break;
      case K::Parent: out += "up"; break;
      case K::Normal: out += std::string(c.text); break;
    }
    out += ']';
  }
  return out;
}

TEST(PathComponents, Table) {
  struct Case { std::string_view path; std::string_view expected; };
  // A "." survives only as the first component of a relative path: "./a" keeps it, "a/./b" and
  // "/." drop it. Bytes are not decoded, so the invalid UTF-8 pair in the last row is one ordinary
  // component.
  const Case cases[] = {
      {"", ""},
      {"/", "[root]"},
      {"//", "[root]"},
      {"/a/b", "[root][a][b]"},
      {"/a/b/", "[root][a][b]"},
      {"/a//b", "[root][a][b]"},
      {"/a/./b", "[root][a][b]"},
      {"/.", "[root]"},
      {".", "[cur]"},
      {"./", "[cur]"},
      {"./a", "[cur][a]"},
      {".//a/.", "[cur][a]"},
      {"a/./b", "[a][b]"},
      {"a/../b", "[a][up][b]"},
      {"..", "[up]"},
      {"a\\b", "[a\\b]"},  // a backslash is an ordinary byte
      {"...", "[...]"},
      {"/a/\xff\xfe/b", "[root][a][\xff\xfe][b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(path_components(c.path)), c.expected) << "path: " << c.path;
}

TEST(SameComponents, Table) {
  struct Case { std::string_view a, b; bool same; };
  // Equality is that of the component lists. "/a/../b" and "/b" differ because ".." counts as a
  // component, and "a" and "./a" differ because of the leading ".".
  const Case cases[] = {
      {"/a/b", "/a/b/", true},
      {"/a/b", "/a//b", true},
      {"/a/b", "/a/./b", true},
      {"/a/b", "//a/b", true},
      {"a", "./a", false},
      {"a", "a/.", true},
      {"/a/../b", "/b", false},
      {"/a", "a", false},
      {"", ".", false},
      {"", "", true},
      {"/A", "/a", false},
  };
  // Each pair runs in both orders, as the answer must not depend on which side comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_components(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(PathLiesIn, Table) {
  struct Case { std::string_view path, base; bool inside; };
  // A path lies in a base when the base's components begin the path's list. "/a/bc" fails against
  // "/a/b" at the third component, where a plain string prefix would match. Since ".." is kept as
  // text, "/a/../b" counts as inside "/a"; a caller that cares about the real location has to
  // resolve the path first.
  const Case cases[] = {
      {"/a/b", "/a/b", true},    // a path lies in itself
      {"/a/b/", "/a/b", true},
      {"/a//b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false},  // whole components only
      {"/usrx", "/usr", false},
      {"/usr", "/usr/local", false},
      {"/anything", "/", true},
      {"/", "/", true},
      {"/a", "", true},          // the empty path holds everything
      {"a/b", "a", true},
      {"a/b", "/a", false},
      {"/a", "a", false},
      {"./a/b", "a", false},
      {"/a/../b", "/b", false},  // ".." is not resolved
      {"/a/../b", "/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_lies_in(c.path, c.base), c.inside) << c.path << " in " << c.base;
}

TEST(JoinPath, Table) {
  struct Case { std::string_view left, right, expected; };
  // One slash is added when the left side is neither empty nor already ends in one, even before an
  // empty right side: "/a" and "" give "/a/". The right side is kept as it is, with its trailing
  // slash and "..".
  const Case cases[] = {
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},
      {"/a", "b/c/", "/a/b/c/"},
      {"/a", "/etc/x", "/etc/x"},  // an absolute right side replaces the left
      {"", "b", "b"},
      {"/a", "", "/a/"},
      {"a", "../b", "a/../b"},
      {"/", "b", "/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.left, c.right), c.expected) << c.left << " + " << c.right;
}

TEST(ParentPath, Table) {
  struct Case { std::string_view path; std::optional<std::string_view> parent; };
  // The last component goes, together with the slashes and "." before it, so "/a//b" gives "/a".
  // An empty parent is not the same as none: "a" has the parent "", while "/" and "" have no
  // parent at all.
  const Case cases[] = {
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"/a", "/"},
      {"/a/b", "/a"},
      {"/a/b/", "/a"},
      {"/a//b", "/a"},
      {"/a/./b", "/a"},
      {"/a/..", "/a"},
      {"a", ""},
      {".", ""},
      {"./a", "."},
      {"a/b", "a"},
  };
  for (const auto& c : cases) {
    auto got = parent_path(c.path);
    // This must stop the test on a mismatch: if only the expected side were empty, the comparison
    // below would read an empty optional.
    ASSERT_EQ(got.has_value(), c.parent.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(*got, *c.parent) << c.path;
    }
  }
}

TEST(FileName, Table) {
  struct Case { std::string_view path; std::optional<std::string_view> name; };
  // The name is the last component if that is a normal one. In "a/b/." the final "." drops out and
  // "b" remains, but "." alone and "a/.." end in a component that is no name.
  const Case cases[] = {
      {"/a/b.md", "b.md"},
      {"/a/b/", "b"},
      {"a/b/.", "b"},
      {"b", "b"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"/a/.hidden", ".hidden"},
      {"/a/\xff.md", "\xff.md"},
  };
  for (const auto& c : cases) {
    auto got = file_name(c.path);
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(*got, *c.name) << c.path;
    }
  }
}

TEST(SplitName, Table) {
  struct Case { std::string_view name, stem; std::optional<std::string_view> ext; };
  // The split is at the last dot, unless that dot is the first byte. "..md" has its last dot at
  // index 1, giving "." and "md"; ".." would split the same way but is excepted.
  const Case cases[] = {
      {"a.md", "a", "md"},
      {"a.tar.gz", "a.tar", "gz"},
      {"a", "a", std::nullopt},
      {".md", ".md", std::nullopt},  // a hidden name has no extension
      {"..md", ".", "md"},
      {"a.", "a", ""},                // ends in "." : the empty extension
      {"..", "..", std::nullopt},
      {"", "", std::nullopt},
      {"a.\xff", "a", "\xff"},        // bytes; UTF-8 rules are the caller's
  };
  for (const auto& c : cases) {
    auto got = split_name(c.name);
    EXPECT_EQ(got.stem, c.stem) << c.name;
    ASSERT_EQ(got.extension.has_value(), c.ext.has_value()) << c.name;
    if (got.extension) {
      EXPECT_EQ(*got.extension, *c.ext) << c.name;
    }
  }
}

TEST(PathExtension, Table) {
  struct Case { std::string_view path; std::optional<std::string_view> ext; };
  // The extension is taken from the file name, not from the whole text: the dot in "x.y/b" belongs
  // to a directory. Letter case is kept.
  const Case cases[] = {
      {"Notes/A.MD", "MD"},
      {"a.md/", "md"},
      {".md", std::nullopt},
      {"a.", ""},
      {"notes/x.y/..", std::nullopt},
      {"x.y/b", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = path_extension(c.path);
    ASSERT_EQ(got.has_value(), c.ext.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(*got, *c.ext) << c.path;
    }
  }
}

TEST(CheckNoNul, RefusesNulAnywhere) {
  EXPECT_TRUE(check_no_nul("/a/b").has_value());
  EXPECT_TRUE(check_no_nul("").has_value());
  EXPECT_TRUE(check_no_nul("\xff\xfe").has_value());
  // The sv suffix takes the length from the literal, so the first text has all 6 bytes. As a plain
  // C string it would end at the NUL and arrive as "a".
  for (auto bad : {"a\0.bak"sv, "\0"sv, "/a/b\0"sv}) {
    auto r = check_no_nul(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EINVAL);
  }
}

// Builds real/sub/f.md, a link to real, and a link whose target is never created. A new fixture
// object is made for each test, so no test sees another's tree.
class Canonicalize : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path the names below would land in the root directory. The failed assertion
    // leaves SetUp before anything is created.
    ASSERT_FALSE(m_made.path().empty());
    std::filesystem::create_directories(m_root + "/real/sub");
    std::ofstream(m_root + "/real/sub/f.md") << "x";
    std::filesystem::create_directory_symlink(m_root + "/real", m_root + "/link");
    std::filesystem::create_symlink(m_root + "/missing", m_root + "/dangling");
  }
  lunso::test_support::TempDir m_made{"lunso-paths"};
  // Members are initialized in the order they are declared, so this reference must stay below
  // m_made.
  const std::string& m_root = m_made.path();
};

TEST_F(Canonicalize, ResolvesLinksDotsAndReportsErrno) {
  // The temporary directory may itself be reached through a link, so expected results are built on
  // its resolved form.
  auto real = canonicalize(m_root);
  ASSERT_TRUE(real.has_value());
  const std::string base = *real;

  // The link becomes real, "sub/.." steps back to it, and "sub//f.md" then leads to the file.
  auto through_link = canonicalize(m_root + "/link/./sub/../sub//f.md");
  ASSERT_TRUE(through_link.has_value());
  EXPECT_EQ(*through_link, base + "/real/sub/f.md");

  auto dangling = canonicalize(m_root + "/dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), ENOENT);

  // f.md exists but is a regular file, so looking below it gives ENOTDIR and not ENOENT.
  auto not_dir = canonicalize(m_root + "/real/sub/f.md/x");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error(), ENOTDIR);

  auto empty = canonicalize("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), ENOENT);

  // Without the NUL check this would resolve the existing f.md.
  auto nul = canonicalize(m_root + "/real/sub/f.md" + std::string("\0.bak", 5));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), EINVAL);

  auto too_long = canonicalize("/" + std::string(PATH_MAX + 10, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), ENAMETOOLONG);
}

TEST_F(Canonicalize, ExistingPartResolvedTheRestKept) {
  // If resolving fails, "?" makes the rows built on base fail visibly instead of throwing.
  const std::string base = canonicalize(m_root).value_or("?");
  // Resolving stops at the first component that cannot be followed, and the rest is appended as
  // text without its trailing slash: "link/new/deeper/" becomes "real/new/deeper". A file used as
  // a directory and a dangling link keep their names the same way.
  const struct {
    std::string path, expected;
  } cases[] = {
      {m_root + "/link/sub", base + "/real/sub"},
      {m_root + "/link/new/deeper/", base + "/real/new/deeper"},
      {m_root + "/link/sub/f.md/x", base + "/real/sub/f.md/x"},
      {m_root + "/dangling/x", base + "/dangling/x"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalize_existing(c.path), c.expected) << c.path;
}

} // namespace
} // namespace lunso::base
