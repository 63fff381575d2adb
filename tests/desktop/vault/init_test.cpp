#include "desktop/vault/init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "dispatch/headless_app.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "desktop/storage/atomic.h"
#include "desktop/vault/rules.h"
#include "desktop/vault/vault_test_support.h"
#include "support/log_capture.h"

namespace lunso::vault {
namespace {

using namespace lunso::testing;
using Strings = std::vector<std::string>;

using test_support::LogCapture;

class VaultInit : public ::testing::Test {
 protected:
  VaultInit() {
    make_dir(docs());
    params.app_data_dir = app_data();
    params.user_folders = UserFolders{docs(), dir / "home"};
    params.allow_folder = [this](const std::string& folder) -> std::expected<void, std::string> {
      allowed.push_back(folder);
      if (refuse_allow && allowed.size() == *refuse_allow) return std::unexpected(std::string("scope refused"));
      return {};
    };
  }

  std::string app_data() const { return dir / "data/io.lunso.desk"; }
  std::string settings() const { return app_data() + "/desktop.json"; }
  std::string docs() const { return dir / "docs"; }
  std::string wiki() const { return docs() + "/Lunso/Wiki"; }
  std::string sources() const { return docs() + "/Lunso/Sources"; }

  void write_settings(const VaultConfig& config) {
    make_dir(app_data());
    ASSERT_TRUE(write_config(settings(), config));
  }
  VaultConfig written_settings() {
    auto parsed = parse_config(read_file(settings()).value_or(""));
    EXPECT_TRUE(parsed) << "the settings file does not read back";
    return parsed.value_or(VaultConfig{});
  }
  VaultConfig started() {
    auto state = start_registry(params);
    EXPECT_TRUE(state) << state.error();
    if (!state) return {};
    auto lock = (*state)->lock();
    EXPECT_EQ((*state)->config, written_settings()) << "memory and file differ";
    return (*state)->config;
  }

  TempDir dir;
  InitParams params;
  Strings allowed;
  std::optional<std::size_t> refuse_allow;
};

TEST_F(VaultInit, FirstStartWritesTheDefaultsAndCreatesTheRoots) {
  dispatch::HeadlessApp app;
  ASSERT_TRUE(init(app, params));
  EXPECT_EQ(read_file(settings()), "{\n  \"wikiRoot\": \"" + wiki() + "\",\n  \"sourcesRoot\": \"" + sources() + "\"\n}");
  EXPECT_EQ(mode_of(app_data()), 0700u);
  EXPECT_TRUE(is_dir_path(wiki()));
  EXPECT_TRUE(is_dir_path(sources()));
  EXPECT_FALSE(exists(docs() + "/Lunso/Lunso Archive"));  // only admitted, not created
  EXPECT_EQ(allowed, (Strings{wiki(), sources(), docs() + "/Lunso/Lunso Archive"}));

  auto state = app.state().get<VaultState>();
  ASSERT_TRUE(state);
  auto lock = state->lock();
  EXPECT_EQ(state->config_path, settings());
  EXPECT_TRUE(state->config.recent.empty());
  EXPECT_FALSE(state->picked_roots || state->picked_location || state->picked_folder);
  lock.unlock();

  // A second registration is refused.
  EXPECT_FALSE(init(app, params));
}

TEST_F(VaultInit, DefaultsFallBackToHomeAndApplicationData) {
  params.user_folders = UserFolders{std::nullopt, std::nullopt};
  const VaultConfig config = started();
  EXPECT_EQ(config.wiki_root, app_data() + "/Lunso/Wiki");
  EXPECT_TRUE(is_dir_path(app_data() + "/Lunso/Sources"));
}

TEST_F(VaultInit, SeedsTheRecentListFromTheSourcesFolders) {
  for (const char* name : {"beta", "Alpha", ".hidden", "gamma", "\xC3\x89t\xC3\xA9", "alpha"}) make_dir(sources() + "/" + name);
  write_file(sources() + "/file.md", "");
  make_dir(dir / "elsewhere");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (sources() + "/link").c_str()), 0);
  make_dir(sources() + "/bad\xff");
  const VaultConfig config = started();
  // Sorted by the lower-case form; "Alpha" and "alpha" keep their listing order between them.
  Strings names;
  for (const std::string& entry : config.recent) names.push_back(entry.substr(sources().size() + 1));
  ASSERT_EQ(names.size(), 5u);
  EXPECT_TRUE((names[0] == "Alpha" && names[1] == "alpha") || (names[0] == "alpha" && names[1] == "Alpha"));
  EXPECT_EQ((Strings{names[2], names[3], names[4]}), (Strings{"beta", "gamma", "\xC3\x89t\xC3\xA9"}));
}

TEST_F(VaultInit, SeedPutsTheOpenWorkspaceFirstAndKeepsTwelve) {
  for (int i = 0; i < 15; ++i) make_dir(sources() + "/ws" + std::to_string(10 + i));
  make_dir(dir / "elsewhere");
  VaultConfig config = default_config(params.user_folders, app_data());
  config.workspace = dir / "elsewhere";
  write_settings(config);
  const VaultConfig after = started();
  ASSERT_EQ(after.recent.size(), 12u);
  EXPECT_EQ(after.recent[0], dir / "elsewhere");
  EXPECT_EQ(after.recent[1], sources() + "/ws10");
  EXPECT_EQ(after.recent[11], sources() + "/ws20");
  EXPECT_EQ(after.workspace, dir / "elsewhere");
}

TEST_F(VaultInit, RepairsTheWorkspaceAndTheRecentList) {
  make_dir(sources() + "/Notes");
  make_dir(dir / "kept");
  make_dir(dir / "target");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  VaultConfig config = default_config(params.user_folders, app_data());
  config.workspace = "Notes";
  config.recent = {dir / "deleted", "Notes", dir / "link", dir / "kept/", "gone"};
  write_settings(config);
  const VaultConfig after = started();
  EXPECT_EQ(after.workspace, sources() + "/Notes");  // made absolute
  EXPECT_EQ(after.recent, (Strings{"Notes", dir / "link", dir / "kept/"}));
}

TEST_F(VaultInit, ClosesAWorkspaceThatMayNotBeOne) {
  make_dir(wiki() + "/team");
  VaultConfig config = default_config(params.user_folders, app_data());
  config.workspace = wiki() + "/team";
  config.recent = {wiki() + "/team"};
  write_settings(config);
  VaultConfig after = started();
  EXPECT_FALSE(after.workspace);
  EXPECT_EQ(after.recent, Strings{wiki() + "/team"});  // the recent entry stays while the folder exists

  config.workspace = dir / "missing";
  write_settings(config);
  after = started();
  EXPECT_FALSE(after.workspace);
}

TEST_F(VaultInit, UnusableSettingsAreKeptAside) {
  make_dir(app_data());
  const std::string damaged = "{\"wikiRoot\": \"/precious/Wiki\", \"sourcesRoot\": ";
  write_file(settings(), damaged);
  const VaultConfig defaults = default_config(params.user_folders, app_data());
  EXPECT_EQ(started(), defaults);
  EXPECT_EQ(read_file(settings() + ".invalid"), damaged);

  // A later damaged file does not replace the first one kept aside.
  write_file(settings(), "\xFE\xFF");
  EXPECT_EQ(started(), defaults);
  EXPECT_EQ(read_file(settings() + ".invalid"), damaged);
  EXPECT_EQ(read_file(settings() + ".invalid.1"), "\xFE\xFF");

  // A missing file puts nothing aside.
  ASSERT_EQ(::unlink(settings().c_str()), 0);
  started();
  EXPECT_FALSE(exists(settings() + ".invalid.2"));
}

// A settings file past its bound is not read, however well formed: it is kept aside whole like a
// damaged one. One of exactly the bound is read.
TEST_F(VaultInit, OversizedSettingsAreKeptAsideUnread) {
  make_dir(app_data());
  const VaultConfig defaults = default_config(params.user_folders, app_data());
  const std::string wiki = app_data() + "/own/Wiki";
  const std::string json = "{\"wikiRoot\": \"" + wiki + "\", \"sourcesRoot\": \"" + app_data() + "/own/Sources\"}";
  for (std::uint64_t size : {kMaxConfigBytes, kMaxConfigBytes + 1}) {
    SCOPED_TRACE(size);
    // White space after the object is allowed: the file is valid at any size.
    write_file(settings(), json + std::string(size - json.size(), ' '));
    const bool oversized = size > kMaxConfigBytes;
    EXPECT_EQ(started().wiki_root, oversized ? defaults.wiki_root : wiki);
    struct stat st {};
    EXPECT_EQ(::stat((settings() + ".invalid").c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0,
              oversized ? size : 0);
  }
}

// Runs `fn` on a thread. When it is still running after a while it is taken to hang on the
// pipe: the pipe is opened for writing once, so that a reader blocked in open() comes free.
template <typename F>
bool finishes_despite_pipe(const std::string& pipe, F&& fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread run([&] {
    fn();
    done.set_value();
  });
  const bool in_time = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!in_time) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  run.join();
  return in_time;
}

TEST_F(VaultInit, APipeInPlaceOfTheSettingsIsKeptAsideWithoutWaiting) {
  make_dir(app_data());
  ASSERT_EQ(::mkfifo(settings().c_str(), 0644), 0);
  EXPECT_TRUE(finishes_despite_pipe(settings(), [&] {
    EXPECT_EQ(started(), default_config(params.user_folders, app_data()));
  }));
  struct stat st {};
  ASSERT_EQ(::lstat((settings() + ".invalid").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// What settings saves killed in an earlier run left in the data folder goes at the next start;
// a save of a process still running (a second instance, say) keeps its temporary.
TEST_F(VaultInit, TemporariesOfKilledSettingsSavesGoAtStart) {
  make_dir(app_data());
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string left = app_data() + "/" + atomic::temp_name("desktop.json", gone, 7);
  const std::string running = app_data() + "/" + atomic::temp_name("desktop.json", ::getppid(), 7);
  write_file(left, "{");
  write_file(running, "{");
  if (::kill(gone, 0) == 0) GTEST_SKIP() << "the ended process's id is in use again";
  started();
  EXPECT_FALSE(exists(left));
  EXPECT_TRUE(exists(running));
}

TEST_F(VaultInit, FailuresStopTheStart) {
  params.app_data_dir = std::unexpected(std::string("no data folder"));
  auto no_data = start_registry(params);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error(), "no data folder");
  EXPECT_FALSE(exists(dir / "data"));
  params.app_data_dir = app_data();

  // Default roots that are not UTF-8 cannot be written.
  params.user_folders.documents = dir / "docs\xff";
  auto bad_path = start_registry(params);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error(), kInvalidUtf8Path);
  params.user_folders.documents = docs();

  // A root that cannot be created.
  write_file(dir / "blocker", "");
  VaultConfig config = default_config(params.user_folders, app_data());
  config.sources_root = dir / "blocker/Sources";
  write_settings(config);
  auto no_root = start_registry(params);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error(), "cannot make the sources folder " + quoted_path(dir / "blocker/Sources") + ": " +
                                 base::os_error_text(ENOTDIR));
  EXPECT_EQ(written_settings().sources_root, dir / "blocker/Sources");  // written before the failure

  // The access scope refuses the wiki root: the sources root is not even created.
  config.sources_root = dir / "fresh/Sources";
  write_settings(config);
  allowed.clear();
  refuse_allow = 1;
  auto refused = start_registry(params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "scope refused");
  EXPECT_FALSE(exists(dir / "fresh"));
  refuse_allow.reset();

  // A data folder that cannot be made: the report names the settings file it could not use.
  params.app_data_dir = dir / "blocker/data";
  auto no_data_folder = start_registry(params);
  ASSERT_FALSE(no_data_folder);
  EXPECT_NE(no_data_folder.error().find(quoted_path(dir / "blocker/data/desktop.json")), std::string::npos)
      << no_data_folder.error();
  EXPECT_TRUE(no_data_folder.error().ends_with(base::os_error_text(ENOTDIR))) << no_data_folder.error();
}

// --- the recorded vault move --------------------------------------------------------------

class VaultMove : public VaultInit {
 protected:
  // Settings recording a move from old/ to new/, with content in the old roots.
  VaultConfig record_move(const std::string& old_base, const std::string& new_base) {
    old_roots = VaultRoots{old_base + "/Wiki", old_base + "/Sources"};
    new_roots = VaultRoots{new_base + "/Wiki", new_base + "/Sources"};
    make_dir(old_roots.wiki_root + "/tree");
    write_file(old_roots.wiki_root + "/tree/page.md", "page");
    make_dir(old_roots.sources_root + "/Notes");
    write_file(old_roots.sources_root + "/Notes/a.md", "note");
    ::chmod((old_roots.sources_root + "/Notes/a.md").c_str(), 0600);
    make_dir(dir / "outside");
    VaultConfig config;
    config.wiki_root = new_roots.wiki_root;
    config.sources_root = new_roots.sources_root;
    config.pending_move_from = old_roots;
    config.workspace = old_roots.sources_root + "/Notes";
    config.recent = {old_roots.sources_root + "/Notes/", dir / "outside", "Notes"};
    write_settings(config);
    return config;
  }

  VaultRoots old_roots;
  VaultRoots new_roots;
};

TEST_F(VaultMove, MovesBothRootsAndRebasesThePaths) {
  record_move(dir / "old", dir / "new");
  const VaultConfig after = started();
  EXPECT_EQ(after.roots(), new_roots);
  EXPECT_FALSE(after.pending_move_from);
  EXPECT_EQ(read_file(new_roots.wiki_root + "/tree/page.md"), "page");
  EXPECT_EQ(read_file(new_roots.sources_root + "/Notes/a.md"), "note");
  EXPECT_FALSE(exists(old_roots.wiki_root));
  EXPECT_FALSE(exists(old_roots.sources_root));
  EXPECT_EQ(after.workspace, new_roots.sources_root + "/Notes");
  EXPECT_EQ(after.recent, (Strings{new_roots.sources_root + "/Notes", dir / "outside", "Notes"}));
  EXPECT_EQ(allowed[0], new_roots.wiki_root);
}

TEST_F(VaultMove, RefusedMoveStaysAtTheOldRoots) {
  LogCapture log;
  record_move(dir / "old", dir / "new");
  make_dir(new_roots.sources_root + "/meanwhile");
  const VaultConfig after = started();
  EXPECT_EQ(after.roots(), old_roots);
  EXPECT_FALSE(after.pending_move_from);
  EXPECT_EQ(read_file(old_roots.wiki_root + "/tree/page.md"), "page");
  EXPECT_FALSE(exists(new_roots.wiki_root));
  EXPECT_EQ(after.workspace, old_roots.sources_root + "/Notes");
  EXPECT_EQ(log.records(), Strings{"vault move from " + debug_text(old_roots) + " to " + debug_text(new_roots) +
                                   " failed; staying at the old location"});
}

TEST_F(VaultMove, MissingOldWikiIsNoObstacle) {
  record_move(dir / "old", dir / "new");
  std::filesystem::remove_all(old_roots.wiki_root);
  const VaultConfig after = started();
  EXPECT_EQ(after.roots(), new_roots);
  EXPECT_EQ(read_file(new_roots.sources_root + "/Notes/a.md"), "note");
  EXPECT_TRUE(is_dir_path(new_roots.wiki_root));  // created by the start-up
}

// Moves between the temporary folder and /dev/shm cross file systems (EXDEV).
class VaultMoveAcross : public VaultMove {
 protected:
  void SetUp() override {
    struct stat a {}, b {};
    if (::stat(dir.path().c_str(), &a) != 0 || ::stat(other.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      GTEST_SKIP() << "needs two file systems";
    }
  }
  TempDir other{"/dev/shm"};
};

TEST_F(VaultMoveAcross, CopiesThenRemoves) {
  record_move(dir / "old", other / "new");
  write_file(dir / "linked.md", "linked content");
  ASSERT_EQ(::symlink((dir / "linked.md").c_str(), (old_roots.wiki_root + "/tree/link.md").c_str()), 0);
  const VaultConfig after = started();
  EXPECT_EQ(after.roots(), new_roots);
  EXPECT_EQ(read_file(new_roots.sources_root + "/Notes/a.md"), "note");
  EXPECT_EQ(mode_of(new_roots.sources_root + "/Notes/a.md"), 0600u);
  // A link to a file is copied as the file's content.
  struct stat st {};
  ASSERT_EQ(::lstat((new_roots.wiki_root + "/tree/link.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(new_roots.wiki_root + "/tree/link.md"), "linked content");
  EXPECT_FALSE(exists(old_roots.wiki_root));
  EXPECT_FALSE(exists(old_roots.sources_root));
}

TEST_F(VaultMoveAcross, FailedSourcesMoveBringsTheWikiBack) {
  LogCapture log;
  record_move(dir / "old", other / "new");
  // A link to a folder cannot be copied across file systems.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (old_roots.sources_root + "/zz-link").c_str()), 0);
  const VaultConfig after = started();
  EXPECT_EQ(after.roots(), old_roots);
  EXPECT_EQ(read_file(old_roots.wiki_root + "/tree/page.md"), "page");
  // Nothing is lost and nothing is begun: the source is untouched, and the part copied before
  // the failure is gone from the new place.
  EXPECT_EQ(read_file(old_roots.sources_root + "/Notes/a.md"), "note");
  EXPECT_EQ(names_in(other / "new"), Strings{});
  EXPECT_EQ(after.workspace, old_roots.sources_root + "/Notes");
  EXPECT_EQ(log.records().size(), 1u);
}

// Once a tree is completely copied, the move has happened: a source that cannot be removed
// afterwards is left as it is (with a warning), and the settings follow the copy.
TEST_F(VaultMove, SourceThatCannotBeRemovedAfterTheCopyStaysBehind) {
  if (!file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  TempDir other{"/dev/shm"};
  struct stat a {}, b {};
  const bool two_file_systems =
      ::stat(dir.path().c_str(), &a) == 0 && ::stat(other.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  struct Case {
    const char* what;
    bool across;         // to another file system: the rename always fails
    std::string locked;  // made read-only, below the old vault folder
    std::size_t warnings;
  };
  const Case cases[] = {
      // The rename is refused too, so both roots are copied and neither can be removed.
      {"old vault folder read-only", false, "", 2},
      {"read-only folder in the old wiki", true, "Wiki/tree", 1},
      {"read-only folder in the old sources", true, "Sources/Notes", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.across && !two_file_systems) GTEST_SKIP() << "needs two file systems";
    LogCapture log;
    const std::string tag = std::to_string(n++);
    record_move(dir / ("old" + tag), (c.across ? other : dir) / ("new" + tag));
    const std::string locked = c.locked.empty() ? dir / ("old" + tag) : dir / ("old" + tag + "/" + c.locked);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);

    const VaultConfig after = started();
    EXPECT_EQ(after.roots(), new_roots);
    EXPECT_EQ(read_file(new_roots.wiki_root + "/tree/page.md"), "page");
    EXPECT_EQ(read_file(new_roots.sources_root + "/Notes/a.md"), "note");
    // A workspace under /dev is refused as a system folder and closed at start.
    if (!c.across) {
      EXPECT_EQ(after.workspace, new_roots.sources_root + "/Notes");
    }
    EXPECT_EQ(after.recent, (Strings{new_roots.sources_root + "/Notes", dir / "outside", "Notes"}));
    EXPECT_TRUE(exists(locked));  // what could not be removed stays
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(log.warnings().size(), c.warnings);
    ::chmod(locked.c_str(), 0755);
  }
}

// The sources cannot follow (their new root filled meanwhile) and the wiki cannot go back (its
// old root filled meanwhile): the settings name where the two folders really are.
TEST_F(VaultMove, WikiThatCannotComeBackStaysWhereItIs) {
  LogCapture log;
  record_move(dir / "old", dir / "new");
  params.move_hook = [&](std::string_view step) {
    if (step != "record sources") return;
    make_dir(new_roots.sources_root + "/meanwhile");
    make_dir(old_roots.wiki_root + "/meanwhile");
  };
  const VaultConfig after = started();
  EXPECT_EQ(after.wiki_root, new_roots.wiki_root);
  EXPECT_EQ(after.sources_root, old_roots.sources_root);
  EXPECT_EQ(read_file(new_roots.wiki_root + "/tree/page.md"), "page");
  EXPECT_EQ(read_file(old_roots.sources_root + "/Notes/a.md"), "note");
  EXPECT_EQ(after.workspace, old_roots.sources_root + "/Notes");  // not rebased
  EXPECT_EQ(log.records(), Strings{"vault move: Sources failed and the wiki could not be moved back; it stays at \"" +
                                   new_roots.wiki_root + "\""});
}

TEST(MoveDir, TargetRules) {
  TempDir dir;
  make_dir(dir / "src/sub");
  write_file(dir / "src/sub/f", "x");
  // A missing source is no error and does nothing.
  EXPECT_TRUE(move_dir(dir / "absent", dir / "t0"));
  EXPECT_FALSE(exists(dir / "t0"));
  // A target that is a non-empty folder or a file stops the move before anything moves.
  make_dir(dir / "full/x");
  EXPECT_EQ(move_dir(dir / "src", dir / "full").error(), ENOTEMPTY);
  write_file(dir / "file", "");
  EXPECT_EQ(move_dir(dir / "src", dir / "file").error(), ENOTDIR);
  EXPECT_EQ(read_file(dir / "src/sub/f"), "x");
  // An empty target folder is replaced; missing parents are made.
  make_dir(dir / "deep/empty");
  ASSERT_TRUE(move_dir(dir / "src", dir / "deep/empty"));
  EXPECT_EQ(read_file(dir / "deep/empty/sub/f"), "x");
  ASSERT_TRUE(move_dir(dir / "deep/empty", dir / "a/b/c"));
  EXPECT_EQ(read_file(dir / "a/b/c/sub/f"), "x");
}

TEST(MoveDir, ATargetInsideTheSourceIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  make_dir(dir / "src/sub");
  write_file(dir / "src/sub/f", "x");
  ASSERT_EQ(::symlink((dir / "src/sub").c_str(), (dir / "into").c_str()), 0);
  EXPECT_EQ(move_dir(dir / "src", dir / "into/deeper/moved").error(), EINVAL);
  EXPECT_EQ(copy_dir_all(dir / "src", dir / "into/copy").error(), EINVAL);
  EXPECT_EQ(copy_dir_all(dir / "src", dir / "src").error(), EINVAL);
  EXPECT_EQ(names_in(dir / "src/sub"), Strings{"f"});
  EXPECT_EQ(read_file(dir / "src/sub/f"), "x");
}

TEST_F(VaultMove, AMoveIntoTheOldVaultThroughALinkIsAbandoned) {
  record_move(dir / "old", dir / "pick");
  // The new vault folder is a link into the old sources root.
  ASSERT_EQ(::symlink((old_roots.sources_root + "/Notes").c_str(), (dir / "pick").c_str()), 0);
  const VaultConfig after = started();
  EXPECT_EQ(after.roots(), old_roots);
  EXPECT_EQ(read_file(old_roots.wiki_root + "/tree/page.md"), "page");
  EXPECT_EQ(names_in(old_roots.sources_root + "/Notes"), Strings{"a.md"});
}

TEST(CopyDirAll, SpecialFilesFailWithoutHanging) {
  TempDir dir;
  make_dir(dir / "src");
  write_file(dir / "src/a", "a");
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0644), 0);
  auto copied = copy_dir_all(dir / "src", dir / "dst");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), EINVAL);
}

// A journal is followed only when every part of it is there and well formed; what the writer
// writes, the reader reads back.
TEST(MoveJournalText, ReadsOnlyWhatTheWriterWrites) {
  const MoveJournal journal{VaultRoots{"/o/Wiki", "/o/Sources"}, VaultRoots{"/n/W\xC3\xA9", "/n/Sources"},
                            MoveStep::SourcesCopied, "0f3a"};
  const auto text = move_journal_text(journal);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_move_journal(*text), journal);
  const std::string from = R"("from":{"wikiRoot":"/o/W","sourcesRoot":"/o/S"})";
  const std::string to = R"("to":{"wikiRoot":"/n/W","sourcesRoot":"/n/S"})";
  const std::string bad[] = {
      "",
      "[]",
      "{" + from + "," + to + R"(,"step":"wiki"})",                      // no token
      "{" + from + "," + to + R"(,"step":"moved","token":"ab"})",        // no such step
      "{" + from + "," + to + R"(,"step":"wiki","token":"AB"})",         // not lower-case hexadecimal
      "{" + from + "," + to + R"(,"step":"wiki","token":""})",
      "{" + from + R"(,"to":{"wikiRoot":"/n/W"},"step":"wiki","token":"ab"})",
      R"({"from":{"wikiRoot":"/o/W\u0000x","sourcesRoot":"/o/S"},)" + to + R"(,"step":"wiki","token":"ab"})",
      "{" + from + "," + to + R"(,"step":"wiki","token":"ab","step":"wiki"})",  // a key twice
  };
  for (const std::string& text_case : bad) EXPECT_FALSE(parse_move_journal(text_case)) << text_case;
  EXPECT_TRUE(parse_move_journal("{" + from + "," + to + R"(,"step":"wikiBack","token":"ab"})"));
  // A root the text cannot hold exactly is not written.
  MoveJournal unwritable = journal;
  unwritable.to.wiki_root = "/n/\xFF";
  EXPECT_FALSE(move_journal_text(unwritable));
}

// --- a move killed at any point -------------------------------------------------------------

// A start killed (kill -9) before any one of a move's changes on disk, and then started again,
// finds every page and note under the roots the settings name: the move is done, or not begun
// where it cannot be done. Each count of changes is tried in turn, and the start after the kill
// is killed once more at the same count before the last, undisturbed one.
class VaultMoveKilled : public VaultMove {
 protected:
  // The vault of record_move and more: nested pages, an empty folder, a second workspace.
  void fill_vault() {
    make_dir(old_roots.wiki_root + "/tree/deep");
    make_dir(old_roots.wiki_root + "/Empty");
    make_dir(old_roots.sources_root + "/Notes/sub");
    make_dir(old_roots.sources_root + "/Other");
    for (const auto& [rel, content] : vault_files()) write_file(rel, content);
  }
  std::vector<std::pair<std::string, std::string>> vault_files() const {
    return {{old_roots.wiki_root + "/tree/page.md", "page"},
            {old_roots.wiki_root + "/tree/deep/b.md", "deep page"},
            {old_roots.wiki_root + "/tree/deep/c.md", std::string(300000, 'c')},
            {old_roots.wiki_root + "/top.md", "top"},
            {old_roots.sources_root + "/Notes/a.md", "note"},
            {old_roots.sources_root + "/Notes/sub/d.md", "sub note"},
            {old_roots.sources_root + "/Other/e.md", "other"}};
  }

  // Runs the start-up in a child process that is killed before its change on disk number
  // `at`; whether it was killed (false: the start ended before that change).
  bool start_killed_at(int at) {
    const pid_t child = ::fork();
    if (child == 0) {
      int changes = 0;
      params.move_hook = [&](std::string_view) {
        if (++changes == at) ::kill(::getpid(), SIGKILL);
      };
      ::_exit(start_registry(params) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the start failed";
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Every file of the vault with its content under `where`, nothing of the vault (a root or a
  // hidden copy) at `gone`, no move left to do.
  void expect_whole_at(const VaultConfig& after, const VaultRoots& where, const VaultRoots& gone) {
    EXPECT_EQ(after.roots(), where);
    EXPECT_FALSE(after.pending_move_from);
    EXPECT_FALSE(exists(app_data() + "/vault-move.json"));
    for (const auto& [path, content] : vault_files()) {
      const bool in_wiki = base::path_lies_in(path, old_roots.wiki_root);
      const std::string& from = in_wiki ? old_roots.wiki_root : old_roots.sources_root;
      const std::string& root = in_wiki ? where.wiki_root : where.sources_root;
      EXPECT_EQ(read_file(root + path.substr(from.size())), content) << path;
    }
    EXPECT_TRUE(is_dir_path(where.wiki_root + "/Empty"));
    EXPECT_FALSE(exists(gone.wiki_root));
    EXPECT_FALSE(exists(gone.sources_root));
    for (const VaultRoots* roots : {&where, &gone}) {
      for (const std::string& name : names_in(vault_folder(roots->wiki_root))) {
        EXPECT_EQ(name.find(".lunso-move"), std::string::npos) << "a copy is left: " << name;
      }
    }
  }

  struct Case {
    const char* what;
    bool across;          // the new vault on another file system
    bool sources_stuck;   // a link to a folder in the sources, which a copy cannot take
  };

  void kill_at_every_change(const Case& c) {
    SCOPED_TRACE(c.what);
    TempDir other{"/dev/shm"};
    if (c.across && !two_file_systems(other)) GTEST_SKIP() << "needs two file systems";
    int kills = 0;
    for (int at = 1; at < 5000; ++at) {
      SCOPED_TRACE("killed before change " + std::to_string(at));
      test_support::remove_tree(dir / "old");
      test_support::remove_tree(dir / "new");
      test_support::remove_tree(other / "new");
      record_move(dir / "old", (c.across ? other : dir) / "new");
      fill_vault();
      if (c.sources_stuck) {
        ASSERT_EQ(::symlink((dir / "outside").c_str(), (old_roots.sources_root + "/zz-link").c_str()), 0);
      }
      const bool killed = start_killed_at(at);
      if (killed) {
        ++kills;
        start_killed_at(at);
      }
      const VaultConfig after = started();
      if (c.sources_stuck) {
        expect_whole_at(after, old_roots, new_roots);
      } else {
        expect_whole_at(after, new_roots, old_roots);
      }
      if (::testing::Test::HasFailure() || !killed) break;
    }
    EXPECT_GE(kills, c.across ? 20 : 3) << "the move has fewer changes on disk than it should";
  }

  bool two_file_systems(const TempDir& other) const {
    struct stat a {}, b {};
    return ::stat(dir.path().c_str(), &a) == 0 && ::stat(other.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  }
};

TEST_F(VaultMoveKilled, OnOneFileSystem) { kill_at_every_change({"renames", false, false}); }

TEST_F(VaultMoveKilled, AcrossFileSystems) { kill_at_every_change({"copies", true, false}); }

TEST_F(VaultMoveKilled, WhenTheSourcesCannotFollow) { kill_at_every_change({"copies back", true, true}); }

} // namespace
} // namespace lunso::vault
