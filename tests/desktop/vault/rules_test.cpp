/*
 * Runs the vault's folder, name and relocation rules over tables of inputs and compares the exact
 * answer code, where std::nullopt means no objection. Rules that depend on links, missing targets
 * or folder contents get a small tree built in a TempDir first; the rules on system folders, names
 * and path keys take plain text that need not exist on disk. Cases that read environment variables
 * set them through ScopedEnv, whose scope must end before the next case starts. Several tables
 * also fix which answer wins when two rules apply to one input.
 */
#include "desktop/vault/rules.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/vault/vault_test_support.h"

namespace lunso::vault {
namespace {

using namespace lunso::testing;
using Code = std::optional<std::string>;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; the
  // callers here pass string literals.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied before setenv runs, because changing the environment may invalidate
    // the pointer getenv returned.
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value, 1);
  }
  // A variable that was unset is removed again, not left empty: a set but empty variable is a
  // different state, and one the tests below check for.
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  // Empty when the variable was not set before.
  std::optional<std::string> m_old;
};

TEST(WorkspaceProblem, FoldersOnDisk) {
  TempDir dir;
  make_dir(dir / "d/Lunso/Wiki/team");
  make_dir(dir / "d/Lunso/Sources/notes");
  make_dir(dir / "home/u/notes");
  write_file(dir / "file", "x");
  // The target is never created, so the link itself exists but leads to no folder and must count
  // as missing.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "home/u/notes").c_str(), (dir / "good-link").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/share", (dir / "to-usr").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "d/Lunso/Wiki").c_str(), (dir / "to-wiki").c_str()), 0);
  const std::string wiki = dir / "d/Lunso/Wiki";

  struct Case {
    std::string folder;
    Code expected;
  };
  // The NUL case passes length 7 to keep the bytes after the NUL; cut at it, the path would name
  // the existing folder home and pass. The path with three ".." steps climbs from notes through
  // Sources and Lunso to d, which holds the wiki. "/" answers "drive" here though
  // system_folder_problem alone calls it "system", so the drive rule goes first.
  const Case cases[] = {
      {dir / "file", "missing"},
      {dir / "absent", "missing"},
      {dir / "dangling", "missing"},
      {dir / std::string("home\0/u", 7), "missing"},  // never reaches a system call
      {dir / "good-link", std::nullopt},
      {"/", "drive"},
      {"//", "drive"},
      {dir / "d/Lunso", "wiki"},
      {dir / "d/Lunso/Wiki", "wiki"},
      {dir / "d/Lunso/Wiki/team", "wiki"},
      {dir / "to-wiki", "wiki"},
      {dir / "d/Lunso/Sources/notes", std::nullopt},
      {dir / "home/u/notes/", std::nullopt},
      {dir / "to-usr", "system"},
      {"/etc", "system"},
      {"/usr/share", "system"},
      {dir / "d/Lunso/Sources/notes/../../..", "wiki"},  // canonical: a folder holding the wiki
      {dir / "home/u/../u/notes", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace_problem(c.folder, wiki), c.expected) << c.folder;
}

// Some places inside system folders are still allowed: /var/home, /run/media, and gvfs below
// /run/user when the part between is a number. So /run/user/1000/gvfs passes, while abc or an
// empty part in place of 1000 does not.
TEST(WorkspaceProblem, SystemFolders) {
  const std::pair<std::string, Code> cases[] = {
      {"/usr/local/share/notes", "system"},
      {"/etc", "system"},
      {"/var/lib/x", "system"},
      {"/opt/tools", "system"},
      {"/lib64", "system"},
      {"/", "system"},
      {"/home/u/notes", std::nullopt},
      {"/mnt/data", std::nullopt},
      {"/srv/x", std::nullopt},
      {"/tmp/x", std::nullopt},
      {"/root/x", std::nullopt},
      {"/usrx/a", std::nullopt},  // whole components only
      {"/Usr/a", std::nullopt},   // letter case matters
      {"/var/home/u/notes", std::nullopt},
      {"/run/media/u/USB/notes", std::nullopt},
      {"/run/user/1000/gvfs", std::nullopt},
      {"/run/user/1000/gvfs/smb-share/dir", std::nullopt},
      {"/run/user/1000", "system"},
      {"/run/user/1000/doc", "system"},
      {"/run/user/abc/gvfs", "system"},
      {"/run/user//gvfs", "system"},
      {"/run/mediax", "system"},
  };
  for (const auto& [folder, expected] : cases) EXPECT_EQ(system_folder_problem(folder), expected) << folder;
}

TEST(WorkspaceProblem, FoldersNamedByTheEnvironment) {
  {
    ScopedEnv env("ProgramData", "/home/u/pd");
    EXPECT_EQ(system_folder_problem("/home/u/pd/x"), "system");
    // Shares the leading text /home/u/pd but not the whole component, so it lies outside.
    EXPECT_EQ(system_folder_problem("/home/u/pdx"), std::nullopt);
  }
  {
    // The "/./" at the end of the value must not stop the match with the plain path.
    ScopedEnv env("SystemRoot", "/home/u/win/./");
    EXPECT_EQ(system_folder_problem("/home/u/win"), "system");
  }
  // Set but empty names no folder: every folder would lie in the empty path.
  for (const char* name : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"}) {
    ScopedEnv env(name, "");
    EXPECT_EQ(system_folder_problem("/home/u/notes"), std::nullopt) << name;
  }
}

TEST(CheckWorkspaceName, TrimsAndRefuses) {
  // 100 characters but 200 bytes. This name is accepted and one more é is refused, which shows
  // that the limit counts characters and not bytes.
  const std::string e100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  struct Case {
    std::string text;
    std::expected<std::string, std::string> expected;
  };
  // Value and error are both strings, so a bare literal in the table would become an accepted
  // name; std::unexpected is what marks it as a refusal.
  const auto code = [](const char* c) { return std::unexpected(std::string(c)); };
  // Literals such as "a\x7F" "b" are split because a hex escape takes every hex digit that
  // follows, and b is one.
  const Case cases[] = {
      {"Notes", "Notes"},
      {"  My notes \t", "My notes"},
      {"\xC2\x85 ws \t", "ws"},          // U+0085 at an end is white space
      {"\xE3\x80\x80ws\xE2\x80\xA8", "ws"},  // U+3000, U+2028
      {"a.b", "a.b"},
      {e100, e100},
      {"", code("empty")},
      {"   ", code("empty")},
      {"\t\n\xC2\xA0", code("empty")},
      {e100 + "\xC3\xA9", code("tooLong")},
      {std::string(100, 'a') + "/", code("tooLong")},  // the length is checked first
      {"a\tb", code("invalid")},
      {"a\x7F" "b", code("invalid")},
      {"a\xC2\x85" "b", code("invalid")},  // U+0085 inside is a control character
      {"a\xC2\x9F" "b", code("invalid")},
      {std::string("a\0b", 3), code("invalid")},
      {".hidden", code("invalid")},
      {"name.", code("invalid")},
      {".", code("invalid")},
      {"..", code("invalid")},
      {"bad\xFF", code("invalid")},
  };
  for (const Case& c : cases) EXPECT_EQ(check_workspace_name(c.text), c.expected) << c.text;
  // Each character stands between two letters, where trimming cannot remove it and no dot rule
  // applies, so it alone causes the refusal.
  for (char forbidden : std::string("\"*/:<>?\\|")) {
    EXPECT_EQ(check_workspace_name(std::string("a") + forbidden + "b"), code("invalid")) << forbidden;
  }
}

// The comparison is on text only: "/a/./ws" differs from "/a/ws" here, while relocation_problem
// below treats such spellings as the same root.
TEST(SamePath, OnlyTrailingSlashesDoNotCount) {
  EXPECT_EQ(path_key("/a/b//"), "/a/b");
  // The root is all trailing slash, so its key is empty.
  EXPECT_EQ(path_key("/"), "");
  EXPECT_TRUE(same_path("/a/ws", "/a/ws/"));
  EXPECT_TRUE(same_path("/a/ws//", "/a/ws"));
  EXPECT_FALSE(same_path("/a/./ws", "/a/ws"));
  EXPECT_FALSE(same_path("/a//ws", "/a/ws"));
  EXPECT_FALSE(same_path("ws", "/a/ws"));
  EXPECT_FALSE(same_path("/a/WS", "/a/ws"));
}

// The old sources hold Notes, yet unchanged roots answer "same", and the old folder holds both
// roots, yet answers "nested". Both checks therefore come before the one for "notEmpty".
TEST(RelocationProblem, SameNestedAndNotEmpty) {
  TempDir dir;
  const VaultRoots old_roots{dir / "old/Wiki", dir / "old/Sources"};
  make_dir(old_roots.wiki_root);
  make_dir(old_roots.sources_root);
  make_dir(dir / "empty/Wiki");
  make_dir(dir / "empty/Sources");
  make_dir(dir / "full/Wiki");
  // One hidden file is enough to make a new root count as filled.
  write_file(dir / "full/Wiki/.hidden", "");
  make_dir(dir / "filled-sources/Sources/x");
  make_dir(dir / "file");
  write_file(dir / "file/Wiki", "a file");
  make_dir(old_roots.sources_root + "/Notes");
  // pick/Sources does not exist yet, so its place must be found by resolving the part that does:
  // pick leads to Notes, which puts it inside the old sources.
  ASSERT_EQ(::symlink((old_roots.sources_root + "/Notes").c_str(), (dir / "pick").c_str()), 0);

  struct Case {
    VaultRoots new_roots;
    Code expected;
  };
  const Case cases[] = {
      {old_roots, "same"},
      {{dir / "old/Wiki/", dir / "old//Sources"}, "same"},
      {{dir / "old/./Wiki", dir / "old/Sources/."}, "same"},
      {{dir / "new/Wiki", dir / "old/Sources/inner"}, "nested"},
      {{dir / "old", dir / "new/Sources"}, "nested"},            // the old wiki lies in the new one
      {{dir / "old/Wiki/x", dir / "new/Sources"}, "nested"},
      {{old_roots.wiki_root, dir / "new/Sources"}, "nested"},   // one root unchanged
      {{dir / "pick/Wiki", dir / "pick/Sources"}, "nested"},    // inside the old sources through a link
      {{dir / "old/Wikix", dir / "old/Sourcesx"}, std::nullopt}, // not inside by name only
      {{dir / "new/Wiki", dir / "new/Sources"}, std::nullopt},
      {{dir / "empty/Wiki", dir / "empty/Sources"}, std::nullopt},
      {{dir / "empty/Wiki", dir / "new/Sources"}, std::nullopt},
      {{dir / "full/Wiki", dir / "new/Sources"}, "notEmpty"},
      {{dir / "new/Wiki", dir / "filled-sources/Sources"}, "notEmpty"},
      {{dir / "file/Wiki", dir / "new/Sources"}, "notEmpty"},
      // A wiki root is never compared with a sources root.
      {{old_roots.sources_root + "/w", dir / "new/Sources"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relocation_problem(old_roots, c.new_roots), c.expected)
        << c.new_roots.wiki_root << " " << c.new_roots.sources_root;
  }
}

TEST(IsEmptyOrMissing, ListingDecides) {
  TempDir dir;
  make_dir(dir / "empty");
  make_dir(dir / "hidden");
  write_file(dir / "hidden/.x", "");
  write_file(dir / "file", "");
  ASSERT_EQ(::symlink((dir / "empty").c_str(), (dir / "link-to-empty").c_str()), 0);
  // Nothing exists at the target, so this counts as missing, while a link to a real folder is
  // judged by that folder's listing.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(is_empty_or_missing(dir / "empty"));
  EXPECT_TRUE(is_empty_or_missing(dir / "absent"));
  EXPECT_TRUE(is_empty_or_missing(dir / "absent/deeper"));
  EXPECT_TRUE(is_empty_or_missing(dir / "link-to-empty"));
  EXPECT_TRUE(is_empty_or_missing(dir / "dangling"));
  EXPECT_FALSE(is_empty_or_missing(dir / "hidden"));
  EXPECT_FALSE(is_empty_or_missing(dir / "file"));
  // Cut at the NUL this would name the empty folder and return true; false shows that such a path
  // is refused whole.
  EXPECT_FALSE(is_empty_or_missing(dir / std::string("empty\0x", 7)));
}

// The folder is in fact empty, but with mode 0 nobody can tell. A failed listing must count as not
// empty, or a folder with unknown contents could be taken for a free one.
TEST(IsEmptyOrMissing, UnlistableFolderIsNotEmpty) {
  if (!file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  TempDir dir;
  make_dir(dir / "locked");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  EXPECT_FALSE(is_empty_or_missing(dir / "locked"));
}

} // namespace
} // namespace lunso::vault
