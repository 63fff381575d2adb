/*
 * Checks how wiki pages are decoded, read, stamped, written and cleaned up below a wiki root,
 * where the pair {tree, id} names the file tree/id.md. The first tests cover the pure text rules
 * for ids and page contents; the Wiki fixture then runs the file functions on a real folder, and
 * the last test reaches them through a VaultState. Calls on several pairs answer one entry per
 * pair in the order asked, so the expected lists are read side by side with the inputs.
 */
#include "desktop/vault/wiki.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include "base/os_error.h"
#include "desktop/vault/vault_test_support.h"

namespace lunso::vault {
namespace {

using namespace lunso::testing;
using Texts = std::vector<std::optional<std::string>>;

// The limit is on the id alone: 255 bytes pass here although the file name with ".md" then has
// 258, which the file system refuses later.
TEST(PlainId, OneComponentOfOneTo255Bytes) {
  const std::string accepted[] = {"a", " spaced ", ".hidden", "x.restore-tmp", std::string(255, 'a'),
                                  "Ünïcödé", "tab\there", "UPPER"};
  for (const std::string& id : accepted) EXPECT_TRUE(plain_id(id)) << id;
  const std::string refused[] = {"", ".", "..", std::string(256, 'a'), "a/b", "a:b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& id : refused) EXPECT_FALSE(plain_id(id)) << id;
}

TEST(PageText, MarkLineEndsAndInvalidBytes) {
  // In "a\r\r\nb" only the CR directly before the LF goes, and the result is not scanned again, so
  // "\r\n" remains. The two bytes FF FE start no sequence and become one replacement each.
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF# T\r\nline\r\n", "# T\nline\n"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // one mark only
      {"a\rb", "a\rb"},                                 // a lone CR stays
      {"a\r\r\nb", "a\r\nb"},
      {"x\xE2\x82y", "x\xEF\xBF\xBDy"},                 // a cut sequence is one replacement
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(page_text(bytes), text);
}

class Wiki : public ::testing::Test {
 protected:
  Wiki() { make_dir(root() + "/tree"); }
  std::string root() const { return dir / "Wiki"; }
  TempDir dir;
};

TEST_F(Wiki, ReadsPagesOnePerPair) {
  write_file(root() + "/tree/page.md", "\xEF\xBB\xBFhi\r\n");
  make_dir(root() + "/tree/folder.md");
  write_file(root() + "/file", "");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((root() + "/tree/pipe.md").c_str(), 0644), 0);
  const std::vector<PagePair> pages = {
      {"tree", "page"},
      {"tree", "missing"},
      {"no-tree", "page"},
      {"tree", "folder"},                   // a folder: not a missing file
      {"tree", "pipe"},                     // a named pipe: refused, never waited on
      {"file", "page"},                     // the tree is a file
      {"tree", std::string(255, 'a')},      // the name with ".md" is too long for the file system
      {"..", "page"},
      {"tree", "a/b"},
      {"tree", std::string("page\0x", 6)},  // would read page.md if the NUL reached the system
  };
  // Empty text means that there is no such page or the id is refused; std::nullopt means that
  // something is there or the system reported another error, so the page could not be read.
  EXPECT_EQ(read_pages(root(), pages),
            (Texts{"hi\n", "", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "", ""}));
  EXPECT_TRUE(read_pages(root(), {}).empty());
  // A missing wiki root is treated like a missing page, not as a failure.
  EXPECT_EQ(read_pages(dir / "gone", {{"tree", "page"}}), Texts{""});
}

TEST_F(Wiki, StampsAreNanosecondsAndSize) {
  const std::string page = root() + "/tree/p.md";
  write_file(page, std::string(42, 'x'));
  // The times are set after the content, since writing again would replace them. Three nanoseconds
  // and 42 bytes give the stamp "3:42".
  const struct timespec three_ns[2] = {{0, 3}, {0, 3}};
  ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), three_ns, 0), 0);
  write_file(root() + "/tree/old.md", "abc");
  // A time before 1970 is stamped as 0, not as a negative number.
  const struct timespec before_epoch[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() + "/tree/old.md").c_str(), before_epoch, 0), 0);
  write_file(root() + "/tree/big.md", "");
  // Seconds times 1000000000 plus nanoseconds gives 4102444800999999999, which still fits a signed
  // 64-bit integer.
  const struct timespec late[2] = {{4102444800, 999999999}, {4102444800, 999999999}};  // 2100
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() + "/tree/big.md").c_str(), late, 0), 0);

  const auto stamps = stat_pages(root(), {{"tree", "p"}, {"tree", "old"}, {"tree", "big"}, {"tree", "none"}, {":", "p"}});
  EXPECT_EQ(stamps, (Texts{"3:42", "0:3", "4102444800999999999:0", "", ""}));

  // A folder is stamped with its own time and size.
  make_dir(root() + "/tree/dir.md");
  auto dir_stamp = stat_pages(root(), {{"tree", "dir"}});
  ASSERT_TRUE(dir_stamp[0]);
  // The size of a folder differs between file systems, so only the form of the stamp is checked.
  EXPECT_NE(dir_stamp[0]->find(':'), std::string::npos);
}

TEST_F(Wiki, WritesPagesAtomically) {
  ASSERT_TRUE(write_page(root(), "tree", "new", "text\r\nas sent"));
  // Line ends are stored as given; they are only changed when a page is read.
  EXPECT_EQ(read_file(root() + "/tree/new.md"), "text\r\nas sent");
  // Matches the umask 022 that TempDir sets; the page must not end up with the tighter mode of a
  // private temporary file.
  EXPECT_EQ(mode_of(root() + "/tree/new.md"), 0644u);

  EXPECT_EQ(write_page(root(), "tr/ee", "x", "t").error(), "not a page file: tr/ee/x");
  EXPECT_EQ(write_page(root(), "tree", "", "t").error(), "not a page file: tree/");
  // Refused ids are reported as tree/id, but system errors carry the full path and the system's
  // own text.
  EXPECT_EQ(write_page(root(), "missing", "x", "t").error(),
            root() + "/missing/x.md: " + base::os_error_text(ENOENT));
  EXPECT_FALSE(exists(root() + "/missing"));
  EXPECT_EQ(write_page(root(), "tree", std::string(255, 'a'), "t").error(),
            root() + "/tree/" + std::string(255, 'a') + ".md: " + base::os_error_text(ENAMETOOLONG));
  // None of the failed writes may leave a page or a temporary file behind.
  EXPECT_EQ(names_in(root() + "/tree"), std::vector<std::string>{"new.md"});
}

TEST_F(Wiki, RemovesOnlyRestoreTemporaries) {
  write_file(root() + "/tree/a.restore-tmp", "");
  write_file(root() + "/tree/.restore-tmp", "");
  write_file(root() + "/tree/page.md", "");
  make_dir(root() + "/tree/d.restore-tmp");
  write_file(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (root() + "/tree/l.restore-tmp").c_str()), 0);
  const std::vector<PagePair> temps = {
      {"tree", "a.restore-tmp"}, {"tree", ".restore-tmp"}, {"tree", "page.md"}, {"tree", "gone.restore-tmp"},
      {"tree", "d.restore-tmp"}, {"tree", "l.restore-tmp"}, {"..", "a.restore-tmp"}, {"tree", "x/y.restore-tmp"},
  };
  // True means the temporary is gone afterwards, so one that never existed counts as well. The
  // page lacks the ending, d.restore-tmp is a folder, and the last two pairs have ids that are
  // refused.
  EXPECT_EQ(remove_temps(root(), temps), (std::vector<bool>{true, true, false, true, false, true, false, false}));
  EXPECT_EQ(names_in(root() + "/tree"), (std::vector<std::string>{"d.restore-tmp", "page.md"}));
  EXPECT_EQ(read_file(dir / "target"), "keep");  // the link went, not what it named
}

// These wrappers take the root from the state's configuration, so a state built by hand is enough
// and init is not needed.
TEST_F(Wiki, CommandsUseTheRegistrysWikiRoot) {
  VaultConfig config;
  config.wiki_root = root();
  config.sources_root = dir / "Sources";
  VaultState state(dir / "desktop.json", config);
  ASSERT_TRUE(write_wiki_page(state, "tree", "p", "x"));
  EXPECT_EQ(read_wiki_pages(state, {{"tree", "p"}}), Texts{"x"});
  EXPECT_EQ(stat_wiki_pages(state, {{"tree", "p"}}).size(), 1u);
  EXPECT_EQ(remove_restore_temps(state, {{"tree", "p.md"}}), std::vector<bool>{false});
}

} // namespace
} // namespace lunso::vault
