/*
 * Drives the workspace and vault registry against real folders in a temporary directory, with a
 * scripted desktop in place of the folder dialog. Changes are checked in up to three places: the
 * returned status or error text, the config in memory and the settings file parsed back. Picking
 * and acting are separate steps: a pick only stores its choice in the shared VaultState, and a
 * later open, create or relocate call uses it. open_dir is called with the state lock held by the
 * test, while the other registry functions are called without it.
 */
#include "desktop/vault/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/os_error.h"
#include "desktop/vault/fake_desktop.h"
#include "desktop/vault/vault_test_support.h"

namespace lunso::vault {
namespace {

using namespace lunso::testing;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Each test gets its own instance with wiki and sources folders that exist, nothing open and no
// settings file. Construction writes no settings, so a test can prove that nothing was saved by
// checking that the file is absent.
class Registry : public ::testing::Test {
 protected:
  Registry() {
    make_dir(wiki());
    make_dir(sources());
    VaultConfig config;
    config.wiki_root = wiki();
    config.sources_root = sources();
    make_dir(dir / "app");
    state = std::make_unique<VaultState>(settings(), config);
  }

  std::string settings() const { return dir / "app/desktop.json"; }
  std::string wiki() const { return dir / "v/Wiki"; }
  std::string sources() const { return dir / "v/Sources"; }
  std::string folder(const std::string& name) {
    make_dir(dir / name);
    return dir / name;
  }

  // Returns a copy made under the lock. It takes the lock itself, so tests that hold the lock read
  // state->config directly or release it first.
  VaultConfig config() {
    auto lock = state->lock();
    return state->config;
  }
  // Text that does not parse gives a default config. A comparison with config() still fails then,
  // because the fixture sets both roots to temporary paths.
  VaultConfig on_disk() { return parse_config(read_file(settings()).value_or("")).value_or(VaultConfig{}); }

  // Whether another thread gets the registry lock within a second, asked from inside a
  // callback (the dialog, the restart). The waiting thread is joined later, so a held lock
  // fails the test instead of hanging it.
  void check_lock_is_free() {
    // The async policy matters: under the default policy the call could be deferred, and wait_for
    // would then report deferred, never ready.
    pending = std::async(std::launch::async, [this] { vault_status(*state); });
    lock_was_free = pending.wait_for(1s) == std::future_status::ready;
  }

  // Makes the settings file unwritable, for root too: its folder becomes a file, which the
  // writer then fails to create as a folder (EEXIST).
  void break_saving() {
    // Any settings saved earlier are lost with the folder. Tests repair this by unlinking the file
    // and making the folder again.
    std::filesystem::remove_all(dir / "app");
    write_file(dir / "app", "");
  }

  // Declared first so that it is destroyed last, after the state that uses paths inside it.
  TempDir dir;
  std::unique_ptr<VaultState> state;
  // next_pick scripts the dialog's answer: a path is a choice, an empty optional is a cancel and
  // an unexpected value is a failure. starts collects the folder each dialog began in.
  FakeDesktop desktop;
  // Declared after state, so it is destroyed first. The destructor of a future from std::async
  // waits for its thread, which therefore never outlives the state it reads.
  std::future<void> pending;
  // Starts false, so a test also fails if its callback never ran.
  bool lock_was_free = false;
};

TEST_F(Registry, OpenDirPutsTheFolderFirstAndSaves) {
  std::vector<std::string> folders;
  for (int i = 0; i < 13; ++i) folders.push_back(folder("ws" + std::to_string(i)));
  auto lock = state->lock();
  // Newest goes first, so the list ends as ws11, ws10, down to ws0.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(open_dir(*state, folders[i]));
  ASSERT_EQ(state->config.recent.size(), 12u);
  EXPECT_EQ(state->config.recent.front(), folders[11]);

  // Opening the first entry again changes nothing in the order.
  const Strings before = state->config.recent;
  // A trailing slash does not make a different folder. The old entry is replaced, not joined, and
  // the new spelling is the one kept.
  auto status = open_dir(*state, folders[11] + "/");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->workspace, "ws11");
  EXPECT_EQ(state->config.recent.size(), 12u);
  EXPECT_EQ(state->config.recent.front(), folders[11] + "/");
  EXPECT_EQ(Strings(state->config.recent.begin() + 1, state->config.recent.end()),
            Strings(before.begin() + 1, before.end()));

  // A thirteenth folder drops the last entry.
  ASSERT_TRUE(open_dir(*state, folders[12]));
  // The list was ws11/, ws10 down to ws0. Adding ws12 in front pushes out ws0, which leaves ws1
  // last.
  EXPECT_EQ(state->config.recent.size(), 12u);
  EXPECT_EQ(state->config.recent.back(), folders[1]);
  // Released first because config() takes the lock itself.
  lock.unlock();
  EXPECT_EQ(on_disk(), config());
}

TEST_F(Registry, SpellingsThatDifferInsideArePlacedApart) {
  const std::string ws = folder("p/ws");
  auto lock = state->lock();
  ASSERT_TRUE(open_dir(*state, ws));
  // Only slashes at the end are ignored when entries are compared. A doubled slash or a dot inside
  // the path gives a separate entry, even though all three name one folder.
  ASSERT_TRUE(open_dir(*state, dir / "p//ws"));
  ASSERT_TRUE(open_dir(*state, dir / "p/./ws"));
  EXPECT_EQ(state->config.recent, (Strings{dir / "p/./ws", dir / "p//ws", ws}));
}

TEST_F(Registry, OpenDirRefusalsChangeNothing) {
  make_dir(wiki() + "/team");
  auto lock = state->lock();
  // The lock stays held to the end, so no other thread can account for a difference from this
  // copy.
  const VaultConfig before = state->config;
  EXPECT_EQ(open_dir(*state, dir / "absent").error(), "missing");
  EXPECT_EQ(open_dir(*state, wiki() + "/team").error(), "wiki");
  EXPECT_EQ(open_dir(*state, "/etc").error(), "system");
  EXPECT_EQ(open_dir(*state, "/").error(), "drive");
  EXPECT_EQ(state->config, before);
  EXPECT_FALSE(exists(settings()));
}

TEST_F(Registry, OpenWorkspaceOpensOnlyRecentEntries) {
  const std::string known = folder("known");
  const std::string other = folder("other");
  make_dir(sources() + "/Rel");
  {
    auto lock = state->lock();
    // Set directly, because opening a folder by way of its relative entry records the resolved
    // path instead of the text "Rel".
    state->config.recent = {known, "Rel"};
  }
  EXPECT_EQ(open_workspace(*state, other).error(), "unknown");
  // Dropping the last slash leaves "known/.", which is not the text of an entry.
  EXPECT_EQ(open_workspace(*state, known + "/./").error(), "unknown");
  ASSERT_TRUE(open_workspace(*state, known + "//"));
  // The spelling stored in the list is opened, not the one passed in, so the two extra slashes are
  // gone.
  EXPECT_EQ(config().workspace, known);

  // A relative entry is found by its text and opened through its resolved path.
  auto status = open_workspace(*state, "Rel/");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->workspace_path, sources() + "/Rel");
  // The resolved path is new to the list and goes first. The entry "Rel" stays because its text
  // differs from that path.
  EXPECT_EQ(config().recent, (Strings{sources() + "/Rel", known, "Rel"}));
}

TEST_F(Registry, FailedSaveKeepsTheChangeInMemory) {
  const std::string ws = folder("ws");
  break_saving();
  // The lookup comes before any save, so the broken settings folder does not show here.
  auto opened = open_workspace(*state, ws);  // not recent yet
  EXPECT_EQ(opened.error(), "unknown");
  {
    auto lock = state->lock();
    auto status = open_dir(*state, ws);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), base::os_error_text(EEXIST));
    // The change is made in memory before the save is tried, and a failed save does not undo it.
    EXPECT_EQ(state->config.workspace, ws);
    EXPECT_EQ(state->config.recent, Strings{ws});
  }
  EXPECT_EQ(close_workspace(*state).error(), base::os_error_text(EEXIST));
  EXPECT_FALSE(config().workspace);
  EXPECT_EQ(forget_workspace(*state, ws).error(), base::os_error_text(EEXIST));
  EXPECT_TRUE(config().recent.empty());

  // The next successful save writes what is in memory.
  ::unlink((dir / "app").c_str());
  make_dir(dir / "app");
  // Nothing is open by now, yet closing still saves. That writes out the earlier close and forget,
  // whose own saves failed.
  ASSERT_TRUE(close_workspace(*state));
  EXPECT_EQ(on_disk(), config());
}

TEST_F(Registry, CreateWorkspaceChecksInOrder) {
  struct Case {
    std::string name;
    CreateIn where;
    std::string error;
  };
  write_file(sources() + "/taken-file", "");
  make_dir(sources() + "/taken-folder");
  // Each row is stopped by a different check or by the same one in another form. Blanks around the
  // name are trimmed first, so two spaces count as empty and " taken-folder " collides with the
  // existing folder. A plain file blocks a name as well as a folder does.
  const Case cases[] = {
      {"  ", CreateIn::SourcesRoot, "empty"},
      {std::string(101, 'x'), CreateIn::SourcesRoot, "tooLong"},
      {"a:b", CreateIn::SourcesRoot, "invalid"},
      {"fine", CreateIn::PickedLocation, "notPicked"},
      {"bad/", CreateIn::PickedLocation, "invalid"},  // the name comes before the pick
      {"taken-file", CreateIn::SourcesRoot, "exists"},
      {" taken-folder ", CreateIn::SourcesRoot, "exists"},
  };
  for (const Case& c : cases) EXPECT_EQ(create_workspace(*state, c.name, c.where).error(), c.error) << c.name;

  // Only the outer blanks go; the space inside the name stays.
  auto created = create_workspace(*state, "\t New ws ", CreateIn::SourcesRoot);
  ASSERT_TRUE(created);
  EXPECT_TRUE(is_dir_path(sources() + "/New ws"));
  EXPECT_EQ(created->workspace, "New ws");
  EXPECT_EQ(config().recent, Strings{sources() + "/New ws"});
  EXPECT_EQ(on_disk(), config());
}

TEST_F(Registry, CreateInThePickedLocation) {
  // Picking the wiki succeeds, as the pick itself does not judge the place. The refusal comes when
  // the new folder is opened.
  desktop.next_pick = std::optional<std::string>(wiki());
  ASSERT_TRUE(pick_workspace_location(*state, desktop));
  // A valid name that lands in the wiki: the folder is made, then refused, and stays.
  EXPECT_EQ(create_workspace(*state, "team", CreateIn::PickedLocation).error(), "wiki");
  EXPECT_TRUE(is_dir_path(wiki() + "/team"));
  EXPECT_FALSE(config().workspace);

  desktop.next_pick = std::optional<std::string>(dir / "picked/deeper");
  ASSERT_TRUE(pick_workspace_location(*state, desktop));
  // The location stays picked: several workspaces can be made in it; missing folders are made.
  ASSERT_TRUE(create_workspace(*state, "one", CreateIn::PickedLocation));
  ASSERT_TRUE(create_workspace(*state, "two", CreateIn::PickedLocation));
  EXPECT_EQ(config().recent, (Strings{dir / "picked/deeper/two", dir / "picked/deeper/one"}));

  // A regular file as the location: no folder can be made beneath it, so the system's own error
  // text comes back.
  write_file(dir / "blocker", "");
  desktop.next_pick = std::optional<std::string>(dir / "blocker");
  ASSERT_TRUE(pick_workspace_location(*state, desktop));
  EXPECT_EQ(create_workspace(*state, "x", CreateIn::PickedLocation).error(), base::os_error_text(ENOTDIR));
}

TEST_F(Registry, ForgetAndClose) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  auto lock = state->lock();
  ASSERT_TRUE(open_dir(*state, a));
  ASSERT_TRUE(open_dir(*state, b));
  // Added by hand, since open_dir would replace the entry b. The list is now b, a, b//.
  state->config.recent.push_back(b + "//");
  lock.unlock();

  // Forgetting the open workspace leaves it open.
  ASSERT_TRUE(forget_workspace(*state, b + "/"));
  EXPECT_EQ(config().recent, Strings{a});
  EXPECT_EQ(vault_status(*state).workspace_path, b);
  // Forgetting a folder that is not in the list succeeds and leaves the list alone.
  ASSERT_TRUE(forget_workspace(*state, dir / "never"));
  EXPECT_EQ(on_disk().recent, Strings{a});

  ASSERT_TRUE(close_workspace(*state));
  EXPECT_FALSE(config().workspace);
  EXPECT_EQ(config().recent, Strings{a});
  EXPECT_EQ(on_disk(), config());
}

TEST_F(Registry, PickedFolderIsTakenOnce) {
  EXPECT_EQ(open_picked_workspace(*state).error(), "notPicked");
  desktop.next_pick = std::optional<std::string>(dir / "absent");
  // A folder that does not exist can be picked; its absence is noticed only on opening.
  ASSERT_TRUE(pick_workspace_folder(*state, desktop));
  EXPECT_EQ(open_picked_workspace(*state).error(), "missing");
  EXPECT_EQ(open_picked_workspace(*state).error(), "notPicked");  // consumed by the failed open

  const std::string ws = folder("ws");
  desktop.next_pick = std::optional<std::string>(ws);
  ASSERT_TRUE(pick_workspace_folder(*state, desktop));
  ASSERT_TRUE(open_picked_workspace(*state));
  // Success uses up the pick too, unlike a picked location, which serves several creations.
  EXPECT_EQ(open_picked_workspace(*state).error(), "notPicked");
  EXPECT_EQ(config().workspace, ws);
}

TEST_F(Registry, ListRecentWorkspaces) {
  EXPECT_TRUE(list_recent_workspaces(*state).empty());
  const std::string kept = folder("kept");
  make_dir(sources() + "/Rel");
  {
    auto lock = state->lock();
    // One entry for each case: a trailing slash, a folder that is gone, a relative path and a path
    // that is a regular file.
    state->config.recent = {kept + "/", dir / "deleted", "Rel", dir / "file"};
  }
  write_file(dir / "file", "");
  const auto list = list_recent_workspaces(*state);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "kept");
  // The path keeps the slash as stored, while the name is taken without it.
  EXPECT_EQ(list[0].path, kept + "/");
  EXPECT_TRUE(list[0].exists);
  EXPECT_EQ(list[1].name, "deleted");
  EXPECT_FALSE(list[1].exists);
  EXPECT_EQ(list[2].path, sources() + "/Rel");
  EXPECT_TRUE(list[2].exists);
  // Something is at this path, but only a folder counts as existing.
  EXPECT_FALSE(list[3].exists);
  EXPECT_FALSE(exists(settings()));  // nothing saved
  EXPECT_EQ(to_json(list[0])->dump(), R"({"name":"kept","path":")" + kept + R"(/","exists":true})");
}

TEST_F(Registry, PickersHoldNoLockWhileTheDialogIsOpen) {
  desktop.next_pick = std::optional<std::string>(dir / "first");
  desktop.while_open = [this] { check_lock_is_free(); };
  auto picked = pick_workspace_location(*state, desktop);
  // Waits for the probing thread before any assertion can leave the test.
  pending.wait();
  EXPECT_TRUE(lock_was_free);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, std::optional<std::string>(dir / "first"));
  // With nothing picked before, the dialog starts in the sources folder.
  EXPECT_EQ(desktop.starts, Strings{sources()});

  // A cancel or a failed conversion keeps the earlier pick.
  desktop.while_open = nullptr;
  desktop.next_pick = std::optional<std::string>();
  auto cancelled = pick_workspace_location(*state, desktop);
  ASSERT_TRUE(cancelled);
  // A cancel is a success holding no path, so callers can tell it from an error.
  EXPECT_FALSE(*cancelled);
  desktop.next_pick = std::unexpected(std::string("not a local path"));
  EXPECT_EQ(pick_workspace_location(*state, desktop).error(), "not a local path");
  auto lock = state->lock();
  EXPECT_EQ(state->picked_location, dir / "first");
  // Folder and location picks are stored apart, so picking a location leaves the other unset.
  EXPECT_FALSE(state->picked_folder);
}

TEST_F(Registry, PickVaultFolderPreviewsAndRemembers) {
  const std::string ws = folder("ws");
  {
    auto lock = state->lock();
    ASSERT_TRUE(open_dir(*state, ws));
  }
  desktop.next_pick = std::optional<std::string>(dir / "P");
  desktop.while_open = [this] { check_lock_is_free(); };
  auto preview = pick_vault_folder(*state, desktop);
  pending.wait();
  EXPECT_TRUE(lock_was_free);
  ASSERT_TRUE(preview && *preview);
  // The new roots are the picked folder plus Wiki and Sources, shown beside the workspace that is
  // open now.
  EXPECT_EQ(**preview, (VaultStatus{dir / "P", dir / "P/Wiki", dir / "P/Sources", "ws", ws}));
  // The start is the parent folder that the wiki and sources share.
  EXPECT_EQ(desktop.starts, Strings{dir / "v"});
  EXPECT_EQ(config().wiki_root, wiki());  // nothing changed yet

  // The vault folder is gone: the dialog starts one step up. A cancel keeps the pick.
  std::filesystem::remove_all(dir / "v");
  desktop.while_open = nullptr;
  desktop.next_pick = std::optional<std::string>();
  auto cancelled = pick_vault_folder(*state, desktop);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(desktop.starts.back(), dir.path());
  auto lock = state->lock();
  // Still the roots from the first pick, as the cancelled dialog stored nothing.
  EXPECT_EQ(state->picked_roots, (VaultRoots{dir / "P/Wiki", dir / "P/Sources"}));
}

TEST_F(Registry, RelocateChecksSavesAndRestarts) {
  int restarts = 0;
  auto restart = [&] {
    ++restarts;
    check_lock_is_free();
  };
  EXPECT_EQ(relocate_vault(*state, restart).error(), "notPicked");

  struct Case {
    std::string picked;
    std::string error;
  };
  make_dir(dir / "full/Sources/x");
  // The roots derived from the pick are what is compared. Picking v gives the present roots again,
  // picking v/Sources would put the new wiki at v/Sources/Wiki, inside the present sources, and
  // full already has x in its Sources folder.
  const Case cases[] = {
      {dir / "v", "same"},
      {sources(), "nested"},
      {sources() + "/inner", "nested"},
      {dir / "full", "notEmpty"},
  };
  for (const Case& c : cases) {
    desktop.next_pick = std::optional<std::string>(c.picked);
    ASSERT_TRUE(pick_vault_folder(*state, desktop));
    EXPECT_EQ(relocate_vault(*state, restart).error(), c.error) << c.picked;
  }
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(exists(settings()));

  desktop.next_pick = std::optional<std::string>(dir / "new");
  ASSERT_TRUE(pick_vault_folder(*state, desktop));
  ASSERT_TRUE(relocate_vault(*state, restart));
  pending.wait();
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(lock_was_free);
  const VaultConfig saved = on_disk();
  EXPECT_EQ(saved.roots(), (VaultRoots{dir / "new/Wiki", dir / "new/Sources"}));
  // The old roots are saved with the new ones, so the move can be done from them after the
  // restart.
  EXPECT_EQ(saved.pending_move_from, (VaultRoots{wiki(), sources()}));
  EXPECT_EQ(saved, config());
  EXPECT_TRUE(is_dir_path(wiki()));  // nothing moves before the restart
}

// A refused save leaves the registry as it was before the command: the wiki stays where it
// is for the rest of the session, later saves record no move, and a later relocation records
// the move from the roots that really hold the vault.
TEST_F(Registry, RelocateWithAFailedSaveChangesNothing) {
  struct Case {
    const char* what;
    std::string picked;
    bool unwritable;  // the settings file cannot be written until repaired
    std::string error;
  };
  // The two rows fail for different reasons: the first cannot write the file, while the second has
  // a writable folder but a path holding a byte that is not valid UTF-8.
  const Case cases[] = {
      {"settings cannot be written", dir / "new", true, base::os_error_text(EEXIST)},
      {"vault folder not UTF-8", dir / "new\xff", false, std::string(kInvalidUtf8Path)},
  };
  const VaultConfig before = config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous round ends with a successful relocation, so each round needs a fresh state and
    // no leftover settings file.
    state = std::make_unique<VaultState>(settings(), before);
    std::filesystem::remove(settings());
    int restarts = 0;
    desktop.next_pick = std::optional<std::string>(c.picked);
    ASSERT_TRUE(pick_vault_folder(*state, desktop));
    if (c.unwritable) break_saving();
    EXPECT_EQ(relocate_vault(*state, [&] { ++restarts; }).error(), c.error);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(config(), before);
    // Asked again, the move is tried again (the roots in force are still the old ones).
    EXPECT_EQ(relocate_vault(*state, [&] { ++restarts; }).error(), c.error);
    EXPECT_EQ(config(), before);
    // Conversion to JSON still works, which shows that the path with the bad byte did not stay in
    // the config.
    EXPECT_TRUE(to_json(vault_status(*state)));
    if (c.unwritable) {
      ::unlink((dir / "app").c_str());
      make_dir(dir / "app");
    }

    // Later saves succeed and write the settings as they were.
    ASSERT_TRUE(close_workspace(*state));
    // Equality holds because before had no workspace open, so closing changes nothing but still
    // saves.
    EXPECT_EQ(on_disk(), before);

    desktop.next_pick = std::optional<std::string>(dir / "third");
    ASSERT_TRUE(pick_vault_folder(*state, desktop));
    ASSERT_TRUE(relocate_vault(*state, [&] { ++restarts; }));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(on_disk().roots(), (VaultRoots{dir / "third/Wiki", dir / "third/Sources"}));
    // The recorded source is where the vault really is, not the target of the failed attempt.
    EXPECT_EQ(on_disk().pending_move_from, before.roots());
  }
}

} // namespace
} // namespace lunso::vault
