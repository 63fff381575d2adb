// The desktop trash entered from an open folder: what lands in it and what its records say,
// names that never replace anything there, GIO's messages for the failures, and a folder whose
// name is swapped for a link out while entries are trashed from it.
#include "desktop/os/linux/integration/trash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "support/swap_loop.h"
#include "support/temp_dir.h"

namespace lunso::os {
namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string& path) { return base::read_file(path).value_or("<unreadable>"); }

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool is_there(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    for (const char* dir : {"home", "data", "ws", "ws/notes", "outside"}) fs::create_directories(m_made / dir);
    m_home = {m_made / "home", m_made / "data"};
    m_notes = base::Fd(::open((m_made / "ws/notes").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(m_notes);
  }

  std::string notes(const std::string& name) const { return m_made / ("ws/notes/" + name); }
  std::string trash(const std::string& rel) const { return m_made / ("data/Trash/" + rel); }
  std::expected<void, std::string> trash_note(const std::string& name) {
    return trash_entry(m_notes.get(), name, notes(name), m_home);
  }

  test_support::TempDir m_made{"lunso-trash"};
  TrashHome m_home;
  base::Fd m_notes;
};

TEST_F(Trash, EntriesLandWithARecordAndNeverReplaceAnything) {
  write_text(notes("a.md"), "first");
  ASSERT_TRUE(trash_note("a.md"));
  write_text(notes("a.md"), "second");
  ASSERT_TRUE(trash_note("a.md"));
  write_text(notes("noext"), "n");
  ASSERT_TRUE(trash_note("noext"));
  write_text(notes("noext"), "n2");
  ASSERT_TRUE(trash_note("noext"));
  ASSERT_EQ(::symlink("/nowhere", notes("dangling").c_str()), 0);
  ASSERT_TRUE(trash_note("dangling"));
  fs::create_directories(notes("folder/inner"));
  ASSERT_TRUE(trash_note("folder"));
  write_text(notes("a b%\xC3\xA9.md"), "escaped");
  ASSERT_TRUE(trash_note("a b%\xC3\xA9.md"));
  // Something in the trash without its record keeps its name: the entry takes the next one.
  write_text(trash("files/held.md"), "held");
  write_text(notes("held.md"), "trashed");
  ASSERT_TRUE(trash_note("held.md"));

  const std::string folder = *base::canonicalize(m_made / "ws/notes");
  const struct {
    std::string name;       // in the trash
    std::string original;   // the record's Path, escaped
    std::string content;    // of the trashed file; empty for the others
  } cases[] = {
      {"a.md", folder + "/a.md", "first"},
      {"a.2.md", folder + "/a.md", "second"},
      {"noext", folder + "/noext", "n"},
      {"noext.2", folder + "/noext", "n2"},
      {"dangling", folder + "/dangling", ""},
      {"folder", folder + "/folder", ""},
      {"a b%\xC3\xA9.md", folder + "/a%20b%25%C3%A9.md", "escaped"},
      {"held.2.md", folder + "/held.md", "trashed"},
  };
  const std::regex record(R"(\[Trash Info\]\nPath=(.*)\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)");
  for (const auto& c : cases) {
    EXPECT_TRUE(is_there(trash("files/" + c.name))) << c.name;
    if (!c.content.empty()) {
      EXPECT_EQ(read_text(trash("files/" + c.name)), c.content) << c.name;
    }
    std::smatch match;
    const std::string info = read_text(trash("info/" + c.name + ".trashinfo"));
    ASSERT_TRUE(std::regex_match(info, match, record)) << c.name << ": " << info;
    EXPECT_EQ(match[1], c.original) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(trash("files/dangling")));
  EXPECT_TRUE(fs::is_directory(trash("files/folder/inner")));
  EXPECT_EQ(read_text(trash("files/held.md")), "held");
  EXPECT_FALSE(is_there(trash("info/held.md.trashinfo")));
  EXPECT_TRUE(fs::is_empty(m_made / "ws/notes"));
  for (const char* made : {"", "info", "files"}) {
    EXPECT_EQ(fs::status(trash(made)).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  EXPECT_EQ(fs::status(trash("info/a.md.trashinfo")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Trash, FailuresNameTheEntryAsGiosDo) {
  EXPECT_EQ(trash_note("missing.md"),
            std::unexpected("Error trashing file " + notes("missing.md") + ": No such file or directory"));

  // A trash whose "files" is a link is not entered: the entry stays.
  write_text(notes("kept.md"), "kept");
  fs::create_directories(trash("info"));
  fs::create_directory_symlink(m_made / "outside", trash("files"));
  EXPECT_EQ(trash_note("kept.md"), std::unexpected("Unable to find or create trash directory " +
                                                   (m_made / "data/Trash") + " to trash " + notes("kept.md")));
  EXPECT_EQ(read_text(notes("kept.md")), "kept");
  EXPECT_TRUE(fs::is_empty(m_made / "outside"));
  EXPECT_TRUE(fs::is_empty(trash("info")));

  // An entry on another file system than the home folder goes to the trash at that file system's
  // top, which the system's own mounts do not have.
  struct stat shm {};
  struct stat home {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(m_home.home.c_str(), &home) != 0 || shm.st_dev == home.st_dev) {
    GTEST_SKIP() << "no /dev/shm of its own";
  }
  const test_support::TempDir elsewhere("lunso-trash", "/dev/shm");
  write_text(elsewhere / "e.md", "e");
  base::Fd folder(::open(elsewhere.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(trash_entry(folder.get(), "e.md", elsewhere / "e.md", m_home),
            std::unexpected(std::string("Trashing on system internal mounts is not supported")));
  EXPECT_EQ(read_text(elsewhere / "e.md"), "e");
}

// Entries are trashed from the folder held open while its name trades places with a link to a
// folder outside holding the same names: nothing outside ever moves.
TEST_F(Trash, FolderSwappedForALinkOutSendsNothingOutsideToTheTrash) {
  write_text(m_made / "outside/x.md", "outside");
  ASSERT_EQ(::symlink((m_made / "outside").c_str(), (m_made / "ws/notes.swap").c_str()), 0);
  std::uint64_t inside = 0;
  std::uint64_t outside = 0;
  {
    test_support::SwapLoop swap(m_made / "ws/notes", m_made / "ws/notes.swap");
    test_support::repeat_for(std::chrono::milliseconds(500), [&] {
      base::Fd made(::openat(m_notes.get(), "x.md", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!made || !trash_entry(m_notes.get(), "x.md", notes("x.md"), m_home)) return;
      ++(read_text(trash("files/x.md")).empty() ? inside : outside);
      // Emptied each time, so that every entry takes the same name.
      ::unlink(trash("files/x.md").c_str());
      ::unlink(trash("info/x.md.trashinfo").c_str());
    });
    swap.stop();
    ASSERT_EQ(swap.error(), 0);
  }
  EXPECT_GT(inside, 0u);
  EXPECT_EQ(outside, 0u);
  EXPECT_EQ(read_text(m_made / "outside/x.md"), "outside");
}

// A delete killed (kill -9) after the record is made, empty or whole, leaves the record without its
// entry in the trash and the entry where it was. The next delete removes such a record once no
// delete can still be on its way from the one to the other, and leaves every other record alone.
TEST_F(Trash, RecordsOfKilledDeletesGoWithTheNextDelete) {
  // Trashes `name` in a child process killed at `step`.
  auto killed_at = [&](const std::string& name, std::string_view step) {
    const pid_t child = ::fork();
    if (child == 0) {
      trash_entry(m_notes.get(), name, notes(name), m_home, [&](std::string_view at) {
        if (at == step) ::kill(::getpid(), SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status);
  };
  // The record's time `seconds` ago.
  auto age = [&](const std::string& rel, int seconds) {
    struct timespec times[2] {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, trash(rel).c_str(), times, 0), 0);
  };
  const struct {
    const char* name;
    const char* killed_at;
    int seconds_ago;
    bool removed;
  } cases[] = {
      {"empty.md", "record made", 11, true},
      {"empty-now.md", "record made", 0, false},  // another delete may be about to fill it
      {"whole.md", "record written", 601, true},
      {"whole-recent.md", "record written", 120, false},  // another may still be moving its entry
  };
  for (const auto& c : cases) {
    write_text(notes(c.name), c.name);
    ASSERT_TRUE(killed_at(c.name, c.killed_at)) << c.name;
    // The fault a kill leaves: a record in the trash, the entry still in place.
    EXPECT_TRUE(is_there(trash(std::string("info/") + c.name + ".trashinfo"))) << c.name;
    EXPECT_EQ(read_text(notes(c.name)), c.name);
    age(std::string("info/") + c.name + ".trashinfo", c.seconds_ago);
  }
  // Records of entries in the trash and other names stay, however old.
  write_text(notes("done.md"), "done");
  ASSERT_TRUE(trash_note("done.md"));
  age("info/done.md.trashinfo", 3600);
  write_text(trash("info/notes.txt"), "");
  age("info/notes.txt", 3600);

  write_text(notes("next.md"), "next");
  ASSERT_TRUE(trash_note("next.md"));
  for (const auto& c : cases) {
    EXPECT_EQ(is_there(trash(std::string("info/") + c.name + ".trashinfo")), !c.removed) << c.name;
    EXPECT_EQ(read_text(notes(c.name)), c.name);
  }
  EXPECT_TRUE(is_there(trash("info/done.md.trashinfo")));
  EXPECT_TRUE(is_there(trash("info/notes.txt")));
  // An entry whose record went is trashed again under its own name.
  ASSERT_TRUE(trash_note("empty.md"));
  EXPECT_EQ(read_text(trash("files/empty.md")), "empty.md");
  EXPECT_NE(read_text(trash("info/empty.md.trashinfo")), "");
}

} // namespace
} // namespace lunso::os
