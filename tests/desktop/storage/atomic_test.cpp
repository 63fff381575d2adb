#include "desktop/storage/atomic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/os_error.h"
#include "base/text.h"
#include "desktop/vault/vault_test_support.h"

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
    for (const std::string& temp : temps_in(dir.path())) {
      EXPECT_TRUE(std::any_of(killed.begin(), killed.end(),
                              [&](const std::string& id) { return temp.find(id) != std::string::npos; }))
          << temp;
    }
    ASSERT_TRUE(write_with(target, std::string_view(a), Access::Shared));
    EXPECT_EQ(read_file(target), a);
  }
}

} // namespace
} // namespace lunso::atomic
