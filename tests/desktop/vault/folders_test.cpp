/*
 * Opens vault folders and reveals archived copies through a FakeDesktop, which records the paths
 * it receives and returns preset errors. A VaultState with roots below a temporary folder says
 * where things lie. The recorded lists show both what reached the desktop and what was stopped
 * before it.
 */
#include "desktop/vault/folders.h"

#include <gtest/gtest.h>

#include "desktop/vault/fake_desktop.h"
#include "desktop/vault/vault_test_support.h"

namespace lunso::vault {
namespace {

using namespace lunso::testing;
using Strings = std::vector<std::string>;

class VaultFolders : public ::testing::Test {
 protected:
  // The member dir is initialised before this body runs, so the roots can be built from it. The
  // folders themselves are not created here.
  VaultFolders() {
    VaultConfig config;
    config.wiki_root = dir / "v/Wiki";
    config.sources_root = dir / "v/Sources";
    state = std::make_unique<VaultState>(dir / "desktop.json", config);
  }
  std::string archive() const { return dir / "v/Lunso Archive"; }
  TempDir dir;
  std::unique_ptr<VaultState> state;
  FakeDesktop desktop;
};

TEST_F(VaultFolders, OpensTheChosenFolderWhetherOrNotItExists) {
  EXPECT_EQ(open_vault_folder(*state, "workspace", desktop).error(), "noWorkspace");
  for (const char* which : {"Wiki", " wiki", "", "workspaces"}) {
    EXPECT_EQ(open_vault_folder(*state, which, desktop).error(), std::string("unknown vault folder: ") + which);
  }
  EXPECT_TRUE(desktop.opened.empty());

  {
    auto lock = state->lock();
    // A relative workspace resolves below the sources root. The block ends the lock before the
    // state is used again.
    state->config.workspace = "Notes";
  }
  ASSERT_TRUE(open_vault_folder(*state, "workspace", desktop));
  ASSERT_TRUE(open_vault_folder(*state, "sources", desktop));
  ASSERT_TRUE(open_vault_folder(*state, "wiki", desktop));
  EXPECT_EQ(desktop.opened, (Strings{dir / "v/Sources/Notes", dir / "v/Sources", dir / "v/Wiki"}));

  desktop.open_error = "Failed to launch: no handler";
  EXPECT_EQ(open_vault_folder(*state, "wiki", desktop).error(), "Failed to launch: no handler");
}

TEST_F(VaultFolders, PathsThatAreNotUtf8ReachTheOpenerAsText) {
  {
    auto lock = state->lock();
    // 0xFF cannot occur in UTF-8, so the opener receives U+FFFD in its place.
    state->config.sources_root = dir / "v/S\xff";
  }
  ASSERT_TRUE(open_vault_folder(*state, "sources", desktop));
  EXPECT_EQ(desktop.opened, Strings{dir / "v/S\xEF\xBF\xBD"});
}

TEST_F(VaultFolders, RevealsKeptCopies) {
  make_dir(archive() + "/copy");
  make_dir(archive() + "/a:b");
  write_file(archive() + "/file", "");
  make_dir(dir / "elsewhere");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (archive() + "/link").c_str()), 0);

  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  // Dot names and both kinds of slash are refused as names; the rest are looked up and must be
  // folders, directly or through a link. The explicit length 6 keeps the zero byte and the x,
  // which a C string would lose.
  const Case cases[] = {
      {"", "badName"},
      {".", "badName"},
      {"..", "badName"},
      {"a/b", "badName"},
      {"a\\b", "badName"},
      {"missing", "notFound"},
      {"file", "notFound"},
      {std::string("copy\0x", 6), "notFound"},  // never reveals "copy"
      {"copy", std::nullopt},
      {"a:b", std::nullopt},
      {"link", std::nullopt},
  };
  for (const Case& c : cases) {
    auto revealed = reveal_kept_copy(*state, c.name, desktop);
    if (c.error) {
      EXPECT_EQ(revealed.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(revealed) << c.name;
    }
  }
  // The link is revealed by its own path, not by its target's.
  EXPECT_EQ(desktop.revealed, (Strings{archive() + "/copy", archive() + "/a:b", archive() + "/link"}));

  desktop.reveal_error = "file manager gone";
  EXPECT_EQ(reveal_kept_copy(*state, "copy", desktop).error(), "file manager gone");
}

} // namespace
} // namespace lunso::vault
