// Every road that brings a new file into the workspace (imports, note media, pasted images,
// recreated notes, attachments) and the save of a note: a file under its final name is always
// whole. A process killed in the middle of a copy, a disk that fills up half-way and a power cut
// after the answer must leave either the whole file or nothing that stands in the way of the
// next try.
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "desktop/workspace/attachments.h"
#include "desktop/workspace/import_test_support.h"
#include "desktop/workspace/note_media.h"
#include "desktop/workspace/paste.h"
#include "desktop/workspace/write.h"
#include "support/syscall_trace.h"

namespace lunso::workspace::testing {
namespace {

class WholeFiles;

// One road: brings one new file of `bytes` bytes into the workspace folder `folder`; true when
// it says it did.
struct NewFileRoad {
  const char* name;
  const char* folder;
  bool (*once)(WholeFiles& t, const std::string& content);
};

class WholeFiles : public ImportTest {
 public:
  // What the roads use.
  using WorkspaceTest::m_root;
  using WorkspaceTest::m_vault;
  using ImportTest::m_pending;

  // The source file outside the workspace that the copying roads read, holding `content`.
  std::string source(const std::string& content) {
    const std::string path = src("big.png");
    if (content != m_content) write_file(path, content);
    m_content = content;
    return path;
  }

 protected:
  // The names in a workspace folder that a user sees (hidden temporaries left out).
  std::vector<std::string> visible(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : names_in(at(folder))) {
      if (name.front() != '.') out.push_back(name);
    }
    return out;
  }

  std::string m_content;
};

const NewFileRoad kNewFileRoads[] = {
    {"import", "imports",
     [](WholeFiles& t, const std::string& content) {
       auto report = import_paths(t.m_root, "imports", {t.source(content)});
       return report && report->copied.size() == 1;
     }},
    {"note media", "notes/Plan.assets",
     [](WholeFiles& t, const std::string& content) {
       auto report = take_note_images(t.m_root, std::string("notes/Plan.md"), {t.source(content)});
       return report && report->copied.size() == 1;
     }},
    {"pasted image", "notes/Shot.assets",
     [](WholeFiles& t, const std::string& content) {
       const shell::Bytes body = to_bytes(content);
       return save_pasted_image(*t.m_vault, {{"x-name", "shot.png"}, {"x-note", "notes/Shot.md"}}, &body).has_value();
     }},
    {"recreated note", "recreated",
     [](WholeFiles& t, const std::string& content) {
       // Each try a new name: a recreate never replaces.
       static int n = 0;
       return recreate_text(t.m_root, "recreated/" + std::to_string(n++) + ".md", content).has_value();
     }},
    {"attachment", "Attachments",
     [](WholeFiles& t, const std::string& content) {
       t.m_pending->replace({t.source(content)});
       auto report = attach_pending(*t.m_vault, *t.m_pending, OnConflict::KeepBoth, {});
       return report && report->copied.size() == 1;
     }},
};

// A pattern that shows where a cut copy ended.
std::string cut_pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i / 4096) % 26);
  return out;
}

void clear_folder(const std::string& folder) {
  for (const std::string& name : names_in(folder)) ::unlink((folder + "/" + name).c_str());
}

// Kills a process that brings files in over and over at a time that varies from round to round:
// every file then under a visible name is whole.
TEST_F(WholeFiles, KilledCopiesLeaveNoFileCutShort) {
  // In memory where the system offers it: the copies are fast, and the rounds cheap.
  open_scratch_workspace();
  folder("notes");
  folder("recreated");
  folder("imports");
  // Within the note size limit, which the recreate road keeps to.
  const std::string content = cut_pattern(2 << 20);
  for (const NewFileRoad& road : kNewFileRoads) {
    SCOPED_TRACE(road.name);
    ASSERT_TRUE(road.once(*this, content));  // the road works, and its folder exists
    int cut = 0;
    for (int round = 0; round < 12; ++round) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (;;) road.once(*this, content);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(1500 + 900 * round));
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself";
      for (const std::string& name : visible(road.folder)) {
        const auto got = read_file(at(std::string(road.folder) + "/" + name));
        ASSERT_TRUE(got) << name;
        if (*got != content) ++cut;
        EXPECT_EQ(got->size(), content.size()) << name << " in round " << round;
      }
      clear_folder(at(road.folder));
    }
    EXPECT_EQ(cut, 0);
  }
}

// A small file system of its own that fills up: each road fails cleanly, leaves nothing under
// the name, and succeeds once there is room again.
TEST_F(WholeFiles, FullDiskLeavesNothingInTheWayOfTheRetry) {
  TempDir mount_point;
  if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  open_workspace(mount_point.path());
  folder("notes");
  folder("recreated");
  folder("imports");
  const std::string content = cut_pattern(600'000);
  const std::string filler = at("filler");
  for (const NewFileRoad& road : kNewFileRoads) {
    SCOPED_TRACE(road.name);
    // The road's folder first, then too little room for the file.
    ASSERT_TRUE(road.once(*this, "x"));
    clear_folder(at(road.folder));
    write_file(filler, std::string(600'000, 'f'));
    EXPECT_FALSE(road.once(*this, content));
    EXPECT_EQ(names_in(at(road.folder)), std::vector<std::string>{}) << "a cut file or its temporary stayed";
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(road.once(*this, content));
    const std::vector<std::string> made = visible(road.folder);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(read_file(at(std::string(road.folder) + "/" + made.front())), content);
    clear_folder(at(road.folder));
  }

  // A note with a second name is written in place: a write cut short by the full disk is undone
  // from the copy kept aside, which then goes.
  const std::string old_text = cut_pattern(200'000);
  file("linked/a.md", old_text);
  ASSERT_EQ(::link(at("linked/a.md").c_str(), at("linked/b.md").c_str()), 0);
  write_file(filler, std::string(450'000, 'f'));
  auto written = write_text(m_root, "linked/a.md", content);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "writeFailed");
  EXPECT_EQ(this->content("linked/a.md"), old_text);
  EXPECT_EQ(this->content("linked/b.md"), old_text);
  EXPECT_EQ(names_in(at("linked")), (std::vector<std::string>{"a.md", "b.md"}));
}

// What a power cut keeps is what reached the device: each new name follows a flush of its file
// and is followed by a flush of its folder, before the answer.
TEST_F(WholeFiles, NamesOutlastAPowerCut) {
  folder("notes");
  folder("recreated");
  folder("imports");
  file("saved.md", "old");
  const std::string content = cut_pattern(64 << 10);
  struct Traced {
    const char* name;
    std::function<bool()> once;
  };
  std::vector<Traced> roads;
  for (const NewFileRoad& road : kNewFileRoads) roads.push_back({road.name, [this, &road, &content] { return road.once(*this, content); }});
  roads.push_back({"save of a note", [this, &content] { return write_text(m_root, "saved.md", content).has_value(); }});
  for (const Traced& road : roads) {
    SCOPED_TRACE(road.name);
    auto calls = test_support::trace_syscalls(road.once);
    ASSERT_TRUE(calls) << "the road failed or could not be traced";
    int renames = 0;
    bool flushed = false;  // since the last rename
    for (std::size_t i = 0; i < calls->size(); ++i) {
      if (test_support::is_flush((*calls)[i].number)) flushed = true;
      if (!test_support::is_rename((*calls)[i].number)) continue;
      ++renames;
      EXPECT_TRUE(flushed) << "a rename without a flush of the file before it";
      flushed = false;
      bool after = false;
      for (std::size_t j = i + 1; j < calls->size() && !test_support::is_rename((*calls)[j].number); ++j) {
        after = after || test_support::is_flush((*calls)[j].number);
      }
      EXPECT_TRUE(after) << "a rename without a flush of its folder after it";
    }
    EXPECT_GE(renames, 1) << "the file was not published by a rename";
  }
}

} // namespace
} // namespace lunso::workspace::testing
