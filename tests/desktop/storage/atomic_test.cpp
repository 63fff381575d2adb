#include "desktop/storage/atomic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "base/os_error.h"
#include "base/text.h"
#include "desktop/vault/vault_test_support.h"
#include "support/other_user.h"

namespace lunso::atomic {
namespace {

using namespace lunso::testing;

// Every hidden temporary left in a folder.
std::vector<std::string> temps_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(dir)) {
    if (name.ends_with(".lunso-tmp")) out.push_back(name);
  }
  return out;
}

// The process id in a temporary's name ".<file>.<pid>-<n>.lunso-tmp".
pid_t writer_of(const std::string& temp) {
  const std::string rest = temp.substr(0, temp.size() - std::string(".lunso-tmp").size());
  const std::string before_n = rest.substr(0, rest.rfind('-'));
  return static_cast<pid_t>(std::stol(before_n.substr(before_n.rfind('.') + 1)));
}

bool runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A process id that no process has: a child's, once it has ended and been reaped.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The file's modification time `seconds` ago.
void age(const std::string& path, int seconds) {
  struct timespec times[2] {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(WriteWith, ModesOfNewAndReplacedFiles) {
  struct Case {
    const char* what;
    std::optional<mode_t> existing;
    Access access;
    mode_t expected;
  };
  const Case cases[] = {
      {"new shared file: 0666 less the umask", std::nullopt, Access::Shared, 0644},
      {"new private file", std::nullopt, Access::Private, 0600},
      {"replaced file keeps its mode", 0640, Access::Shared, 0640},
      {"replaced as private", 0640, Access::Private, 0600},
      {"read-only file replaced as private", 0444, Access::Private, 0600},
      {"set-id and sticky bits are kept", 06755 | S_ISVTX, Access::Shared, 06755 | S_ISVTX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The kernel clears set-id bits when a process without the privilege writes the file.
    if (c.existing && (*c.existing & 06000) && !running_as_root()) continue;
    TempDir dir;
    const std::string target = dir / "notes.md";
    ino_t old_inode = 0;
    if (c.existing) {
      write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
      struct stat st {};
      ::stat(target.c_str(), &st);
      old_inode = st.st_ino;
    }
    auto written = write_with(target, std::string_view("new content"), c.access);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target), c.expected);
    if (c.existing) {
      // Replaced by a rename, not rewritten in place.
      struct stat st {};
      ::stat(target.c_str(), &st);
      EXPECT_NE(st.st_ino, old_inode);
    }
    EXPECT_TRUE(temps_in(dir.path()).empty());
  }
}

TEST(WriteWith, ReadOnlyTargetIsRefusedWithoutTouchingTheFolder) {
  TempDir dir;
  const std::string target = dir / "r.md";
  write_file(target, "keep");
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  auto written = write_with(target, std::string_view("x"), Access::Shared);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EACCES);
  EXPECT_EQ(written.error().message, "permission denied");
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"r.md"});
}

TEST(WriteWith, WritesThroughSymbolicLinks) {
  TempDir dir;
  make_dir(dir / "real");
  write_file(dir / "real/page.md", "old");
  ASSERT_EQ(::symlink("real/page.md", (dir / "link.md").c_str()), 0);

  ASSERT_TRUE(write_with(dir / "link.md", std::string_view("through"), Access::Shared));
  EXPECT_EQ(read_file(dir / "real/page.md"), "through");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "link.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The temporary lay beside the real file, not beside the link.
  EXPECT_TRUE(temps_in(dir / "real").empty());
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

TEST(WriteWith, DanglingLinksCreateTheFileTheyName) {
  TempDir dir;
  make_dir(dir / "sub");
  // A relative text is taken from the link's folder.
  ASSERT_EQ(::symlink("other.md", (dir / "sub/link.md").c_str()), 0);
  ASSERT_TRUE(write_with(dir / "sub/link.md", std::string_view("made"), Access::Shared));
  EXPECT_EQ(read_file(dir / "sub/other.md"), "made");
  EXPECT_EQ(read_file(dir / "sub/link.md"), "made");  // the link resolves now

  // An absolute text is the target itself.
  const std::string absolute = dir / "abs-target.md";
  ASSERT_EQ(::symlink(absolute.c_str(), (dir / "abs-link.md").c_str()), 0);
  ASSERT_TRUE(write_with(dir / "abs-link.md", std::string_view("abs"), Access::Private));
  EXPECT_EQ(read_file(absolute), "abs");
  EXPECT_EQ(mode_of(absolute), 0600u);
}

TEST(WriteWith, FailuresLeaveNothingBehind) {
  TempDir dir;
  make_dir(dir / "folder");
  write_file(dir / "folder/inside", "x");
  struct Case {
    std::string path;
    int code;
    std::string message;
  };
  const Case cases[] = {
      // A folder fails at the rename; its temporary is removed again.
      {dir / "folder", EISDIR, base::os_error_text(EISDIR)},
      // No file name: refused before anything is created.
      {dir / "folder/..", EINVAL, "invalid input parameter"},
      {"/", EINVAL, "invalid input parameter"},
      // A file name that is not UTF-8.
      {dir / "bad\xff.md", EINVAL, "invalid input parameter"},
      // A NUL byte would cut the path short at the system call.
      {dir / std::string("a.md\0.bak", 9), EINVAL, "invalid input parameter"},
      // The folder is never created.
      {dir / "missing/page.md", ENOENT, base::os_error_text(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = write_with(c.path, std::string_view("data"), Access::Shared);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(written.error().message, c.message);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
  EXPECT_EQ(names_in(dir / "folder"), std::vector<std::string>{"inside"});
}

TEST(WriteWith, UnwritableFolderFailsAtTheTemporary) {
  if (!file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  TempDir dir;
  make_dir(dir / "ro");
  write_file(dir / "ro/a.md", "old");
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  auto written = write_with(dir / "ro/a.md", std::string_view("new"), Access::Shared);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EACCES);
  EXPECT_EQ(written.error().message, base::os_error_text(EACCES));
  EXPECT_EQ(read_file(dir / "ro/a.md"), "old");
}

TEST(WriteWith, TemporaryNamesCarryTheProcessAndAnIncreasingCounter) {
  EXPECT_EQ(temp_name("notes.md", 4242, 7), ".notes.md.4242-7.lunso-tmp");

  // A name near the 255-byte limit is cut by whole characters in its temporary name, and a file
  // under such a name can still be written.
  std::string long_name;
  for (int i = 0; i < 80; ++i) long_name += "\xE4\xB8\xAD";  // 240 bytes
  long_name += ".md";
  const std::string long_temp = temp_name(long_name, 4242, 7);
  EXPECT_LE(long_temp.size(), 255u);
  EXPECT_TRUE(long_temp.ends_with(".4242-7.lunso-tmp"));
  EXPECT_TRUE(base::is_valid_utf8(long_temp));
  {
    TempDir dir;
    write_file(dir / long_name, "old");
    ASSERT_TRUE(write_with(dir / long_name, std::string_view("new"), Access::Shared));
    EXPECT_EQ(read_file(dir / long_name), "new");
  }

  TempDir dir;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_with(dir / "f.md", std::string_view("x"), Access::Shared));

  std::vector<std::string> created;
  alignas(struct inotify_event) char buf[8192];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  for (ssize_t off = 0; off < n;) {
    auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
    if (ev->len > 0) created.emplace_back(ev->name);
    off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
  }
  std::vector<std::string> temps;
  for (const auto& name : created) {
    if (name.ends_with(".lunso-tmp")) temps.push_back(name);
  }
  ASSERT_EQ(temps.size(), 3u);
  const std::string prefix = ".f.md." + std::to_string(::getpid()) + "-";
  const std::string first = temps[0].substr(prefix.size(), temps[0].size() - prefix.size() - 10);
  const std::uint64_t base_n = std::stoull(first);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(temps[i], temp_name("f.md", ::getpid(), base_n + i));
}

TEST(WriteWith, ConcurrentWritesNeverMix) {
  TempDir dir;
  const std::string target = dir / "shared.md";
  const std::string a(200000, 'a');
  const std::string b(200000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(write_with(target, std::string_view(t % 2 ? a : b), Access::Shared));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto content = read_file(target);
  ASSERT_TRUE(content);
  EXPECT_TRUE(*content == a || *content == b);
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

// A process killed in the middle of a stream of writes leaves the old or the new content, never
// a mix, and nothing that stops a later write.
TEST(WriteWith, KillDuringWritesLeavesOldOrNewContent) {
  TempDir dir;
  const std::string target = dir / "page.md";
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  write_file(target, a);
  std::vector<std::string> killed;  // "." + pid + "-" of every killed writer
  std::size_t leftovers = 0;
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i) {
        if (!write_with(target, std::string_view(i % 2 ? a : b), Access::Shared)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
    killed.push_back("." + std::to_string(child) + "-");

    auto content = read_file(target);
    ASSERT_TRUE(content);
    EXPECT_TRUE(*content == a || *content == b) << "round " << round << ": " << content->size() << " bytes";
    // Leftovers carry the killed process's id, so this process's writes cannot meet them.
    const std::vector<std::string> left = temps_in(dir.path());
    for (const std::string& temp : left) {
      EXPECT_TRUE(std::any_of(killed.begin(), killed.end(),
                              [&](const std::string& id) { return temp.find(id) != std::string::npos; }))
          << temp;
    }
    leftovers += left.size();
    ASSERT_TRUE(write_with(target, std::string_view(a), Access::Shared));
    EXPECT_EQ(read_file(target), a);
    // The next write in the folder removes them: their writer no longer runs (unless its id
    // has been handed to another process meanwhile).
    for (const std::string& temp : temps_in(dir.path())) EXPECT_TRUE(runs(writer_of(temp))) << temp << " stays";
  }
  EXPECT_GT(leftovers, 0u) << "no kill came while a temporary existed";
}

// What the next write in a folder removes: temporaries of writers that no longer run or that no
// write can still be busy with, and nothing else, not even a name that merely looks like one.
TEST(RemoveStaleTemps, OnlyTemporariesWhoseWriterIsGone) {
  TempDir dir;
  ASSERT_TRUE(write_with(dir / "first.md", std::string_view("x"), Access::Shared));  // the counter has moved
  const pid_t self = ::getpid();
  const pid_t live = ::fork();  // another process of the program, busy writing
  if (live == 0) {
    for (;;) ::pause();
  }
  const pid_t gone = ended_process();
  const std::string g = std::to_string(gone);
  struct Case {
    std::string name;
    bool removed;
    int age_seconds = 0;
  };
  const Case cases[] = {
      {temp_name("a.md", gone, 3), true},
      {temp_name("a b (1).md", gone, 0), true},
      {temp_name("a.md", live, 3), false},
      {temp_name("a.md", live, 4), true, 2 * 3600},  // longer unwritten than any write lasts
      {temp_name("a.md", live, 5), false, 30 * 60},
      {temp_name("a.md", self, 0), false},           // one of this process's own writes
      {temp_name("a.md", self, 1ull << 62), true},   // a number it never handed out: an earlier process's
      // Names that only look like a temporary's.
      {"a.md." + g + "-3.lunso-tmp", false},
      {".a.md." + g + "-3.lunso-tmp~", false},
      {".a.md." + g + "-3.lunso-tmp.md", false},
      {"." + g + "-3.lunso-tmp", false},
      {".a.md." + g + ".lunso-tmp", false},
      {".a.md.0" + g + "-3.lunso-tmp", false},
      {".a.md." + g + "-03.lunso-tmp", false},
      {".a.md.+" + g + "-3.lunso-tmp", false},
      {".a.md." + g + "-3x.lunso-tmp", false},
      {".a.md.0-3.lunso-tmp", false},
      {".a.md.99999999999-3.lunso-tmp", false},
  };
  for (const Case& c : cases) {
    write_file(dir / c.name, "left");
    if (c.age_seconds > 0) age(dir / c.name, c.age_seconds);
  }
  // A folder and a link under a temporary's name are no temporaries.
  make_dir(dir / temp_name("folder", gone, 1));
  write_file(dir / "kept.md", "kept");
  ASSERT_EQ(::symlink("kept.md", (dir / temp_name("link", gone, 1)).c_str()), 0);
  // Other folders are not this write's.
  make_dir(dir / "sub/deeper");
  make_dir(dir / "sub/.hidden");
  const std::string left_below = temp_name("b.md", gone, 1);
  for (const char* sub : {"sub/", "sub/deeper/", "sub/.hidden/"}) write_file(dir / (sub + left_below), "");

  if (runs(gone)) {
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    GTEST_SKIP() << "the ended process's id is in use again";
  }
  ASSERT_TRUE(write_with(dir / "other.md", std::string_view("x"), Access::Shared));
  for (const Case& c : cases) EXPECT_EQ(exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(is_dir_path(dir / temp_name("folder", gone, 1)));
  EXPECT_TRUE(exists(dir / temp_name("link", gone, 1)));
  EXPECT_EQ(read_file(dir / "kept.md"), "kept");
  EXPECT_TRUE(exists(dir / ("sub/" + left_below)));

  // The walk at start reaches the folders below, but not hidden ones.
  remove_stale_temps_below(dir.path());
  EXPECT_FALSE(exists(dir / ("sub/" + left_below)));
  EXPECT_FALSE(exists(dir / ("sub/deeper/" + left_below)));
  EXPECT_TRUE(exists(dir / ("sub/.hidden/" + left_below)));
  EXPECT_TRUE(exists(dir / temp_name("a.md", live, 3)));

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}


// A POSIX access or default ACL as the kernel keeps it in its extended attribute: version 2,
// then each entry's tag, permissions and id, little-endian.
std::string acl_value(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return out;
}
constexpr std::uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xffffffff;

// Everything of a file but its bytes that a save must keep.
struct Kept {
  std::map<std::string, std::string> attributes;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  bool operator==(const Kept&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Kept& k) {
  os << "uid " << k.uid << " gid " << k.gid << " mode " << std::oct << k.mode << std::dec << " links " << k.links
     << " attributes";
  for (const auto& [name, value] : k.attributes) os << " " << name << "(" << value.size() << ")";
  return os;
}

Kept kept_of(const std::string& path) {
  Kept k;
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  k.uid = st.st_uid;
  k.gid = st.st_gid;
  k.mode = st.st_mode & 07777;
  k.inode = st.st_ino;
  k.links = st.st_nlink;
  std::string names(65536, '\0');
  const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    k.attributes[name] = value;
  }
  return k;
}

// What a careful editor keeps when it saves: each row gives the file (or its folder) one thing
// that an ordinary replacement by a new file would lose or change.
TEST(WriteWith, SavesKeepWhatTheFileHad) {
  struct Row {
    const char* what;
    bool needs_root;
    // Gives the file at `path` in `dir` its property; false when the file system cannot hold it.
    std::function<bool(const std::string& dir, const std::string& path)> give;
    bool by_nobody = false;  // the save is made by another user who may write the file but not own it
  };
  const Row rows[] = {
      {"an ACL entry for another user", false,
       [](const std::string&, const std::string& path) {
         const std::string acl = acl_value(
             {{kUserObj, 6, kNoId}, {kUser, 6, 4444}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
         return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
       }},
      {"a user attribute (desktop tags)", false,
       [](const std::string&, const std::string& path) {
         return ::setxattr(path.c_str(), "user.xdg.tags", "work,urgent", 11, 0) == 0;
       }},
      {"a folder's default ACL that the file itself does not carry", false,
       [](const std::string& dir, const std::string&) {
         const std::string acl = acl_value(
             {{kUserObj, 7, kNoId}, {kUser, 7, 4444}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}});
         return ::setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
       }},
      {"a second name (hard link)", false,
       [](const std::string& dir, const std::string& path) {
         return ::link(path.c_str(), (dir + "/other name.md").c_str()) == 0;
       }},
      {"another owner and group", true,
       [](const std::string&, const std::string& path) {
         return ::chown(path.c_str(), 4444, 4445) == 0 && ::chmod(path.c_str(), 0644) == 0;
       }},
      {"an owner the saving user cannot hand a file to", true,
       [](const std::string& dir, const std::string& path) {
         return ::chown(path.c_str(), 4444, 4445) == 0 && ::chmod(path.c_str(), 0666) == 0 &&
                ::chmod(dir.c_str(), 0777) == 0;
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needs_root && !running_as_root()) continue;
    TempDir top;
    // The other user must reach the folder.
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const std::string dir = top / "notes";
    make_dir(dir);
    const std::string path = dir + "/note.md";
    write_file(path, "old text");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (!row.give(dir, path)) {
      std::cout << "skipped, the file system cannot hold it: " << row.what << "\n";
      continue;
    }
    // The folder's default ACL reaches the file only through a new file.
    if (std::string(row.what).starts_with("a folder's")) {
      ASSERT_EQ(kept_of(path).attributes.count("system.posix_acl_access"), 0u);
    }
    const Kept before = kept_of(path);
    if (row.by_nobody) {
      AsOtherUser nobody([&](int report) {
        auto written = write_with(path, std::string_view("new text"), Access::Shared);
        (void)base::write_all(report, written ? "ok" : written.error().message);
      });
      EXPECT_EQ(nobody.rest(), "ok");
    } else {
      auto written = write_with(path, std::string_view("new text"), Access::Shared);
      ASSERT_TRUE(written) << written.error().message;
    }
    EXPECT_EQ(read_file(path), "new text");
    Kept after = kept_of(path);
    // Written in place where only that keeps the file's other names or its owner; else replaced.
    if (before.links == 1 && !row.by_nobody) after.inode = before.inode;
    EXPECT_EQ(after, before);
    if (before.links > 1) {
      EXPECT_EQ(read_file(dir + "/other name.md"), "new text");
    }
    // Nothing left beside it: no temporary, no copy of the old text.
    for (const std::string& name : names_in(dir)) EXPECT_TRUE(name == "note.md" || name == "other name.md") << name;
  }
}


// A file of another user in a folder anyone may write, which this user may read but not write:
// the save is refused instead of putting a file of this user's in its place.
TEST(WriteWith, AnotherUsersFileIsNotTakenOver) {
  if (!running_as_root()) GTEST_SKIP() << "only root can give a file to another user";
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0777), 0);
  const std::string path = top / "theirs.md";
  write_file(path, "their text");
  ASSERT_EQ(::chown(path.c_str(), 4444, 4445), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  AsOtherUser nobody([&](int report) {
    auto written = write_with(path, std::string_view("taken"), Access::Shared);
    (void)base::write_all(report, written ? "ok" : std::to_string(written.error().code));
  });
  EXPECT_EQ(nobody.rest(), std::to_string(EACCES));
  EXPECT_EQ(read_file(path), "their text");
  EXPECT_EQ(kept_of(path).uid, 4444u);
  EXPECT_EQ(names_in(top.path()), std::vector<std::string>{"theirs.md"});
}

} // namespace
} // namespace lunso::atomic
