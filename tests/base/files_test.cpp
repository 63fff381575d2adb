// Reading files named from outside: only regular files, never waiting on a pipe, links refused
// where asked, and never past the bound.
#include "base/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace lunso::base {
namespace {

namespace fs = std::filesystem;

// m_dir is a reference into m_made, so m_made must stay declared above it: members are built in
// order of declaration, and the reference needs the finished object.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty folder path at("a") would give "/a", so a failed setup must stop the test
    // before anything is written to the root.
    ASSERT_FALSE(m_made.path().empty());
  }
  std::string at(const std::string& name) const { return m_dir + "/" + name; }
  void write(const std::string& name, const std::string& text) { std::ofstream(at(name), std::ios::binary) << text; }

  lunso::test_support::TempDir m_made{"lunso-files"};
  const std::string& m_dir = m_made.path();
};

TEST(ReadFile, RegularFilesOnlyAndNoLongerThanTheBound) {
  const test_support::TempDir made("lunso-files");
  const fs::path dir = made.path();
  auto write = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary that is closed, and so flushed, at the end of this statement; the
    // bytes are in the file before its path goes into the table.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  // Nobody opens this pipe for writing, so a plain blocking open for reading would hang here. The
  // clock around the loop below catches shorter waits.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string big(200'000, 'b');
  struct Case {
    std::string path;
    std::size_t max;
    std::expected<std::string, int> expected;
  };
  // The write calls run while the table is built, so every file is there before the first read,
  // and the later "big" rows need only the path. A bound equal to the size passes: 3 takes "abc",
  // while "abcd" gives EFBIG.
  const Case cases[] = {
      {write("three", "abc"), 3, "abc"},
      {write("four", "abcd"), 3, std::unexpected(EFBIG)},
      {write("empty", ""), 0, ""},
      {write("one", "a"), 0, std::unexpected(EFBIG)},
      {write("big", big), big.size(), big},
      {(dir / "big").string(), big.size() - 1, std::unexpected(EFBIG)},
      {(dir / "big").string(), 65536, std::unexpected(EFBIG)},
      {(dir / "fifo").string(), 1024, std::unexpected(EINVAL)},
      {"/dev/zero", 1024, std::unexpected(EINVAL)},
      {dir.string(), 1024, std::unexpected(EISDIR)},
      {(dir / "missing").string(), 1024, std::unexpected(ENOENT)},
      {std::string("a\0b", 3), 1024, std::unexpected(EINVAL)},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) EXPECT_EQ(read_file(c.path, c.max), c.expected) << c.path << " max " << c.max;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "nothing waited";
  EXPECT_EQ(read_file((dir / "big").string()), big) << "unbounded by default";
}

TEST_F(Files, OpensOnlyRegularFilesWithoutWaiting) {
  write("a", "abc");
  ASSERT_EQ(::symlink(at("a").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directory(at("dir"));
  struct Case {
    const char* name;
    Links links;
    int error;  // 0: opens
  } cases[] = {
      {"a", Links::Refuse, 0},        {"link", Links::Follow, 0},    {"link", Links::Refuse, ELOOP},
      {"fifo", Links::Follow, EINVAL}, {"dir", Links::Follow, EISDIR}, {"missing", Links::Follow, ENOENT},
  };
  for (const auto& c : cases) {
    // Relative to an open folder, and the same by its full path.
    const int dir = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // The absolute path makes the system ignore the folder argument, so both pairs name the same
    // entry and must give the same error.
    for (auto [folder, name] : {std::pair{dir, std::string(c.name)}, std::pair{AT_FDCWD, at(c.name)}}) {
      auto fd = open_regular(folder, name, c.links);
      EXPECT_EQ(fd ? 0 : fd.error(), c.error) << name;
    }
    ::close(dir);
  }
  // The NUL is appended as a string of length one because a literal would end at it. A system call
  // would see only the path of "a", which exists, and open the wrong name with success.
  auto nul = open_regular(AT_FDCWD, at("a") + std::string(1, '\0') + "x");
  EXPECT_EQ(nul.error(), EINVAL);
}

TEST_F(Files, ReadsUpToTheBound) {
  write("four", "abcd");
  write("empty", "");
  struct Case {
    const char* name;
    std::uint64_t max;
    std::string expected;  // "EFBIG" for a refusal
  } cases[] = {
      {"four", kNoLimit, "abcd"}, {"four", 4, "abcd"}, {"four", 3, "EFBIG"},
      {"empty", 0, ""},           {"four", 0, "EFBIG"},
  };
  for (const auto& c : cases) {
    auto text = read_file(at(c.name), c.max);
    // Success, EFBIG and any other error become one string to compare; "other" is in no row, so an
    // unexpected error fails.
    EXPECT_EQ(text ? *text : text.error() == EFBIG ? "EFBIG" : "other", c.expected) << c.name << " " << c.max;
  }

  // A file that grows past the bound after its size was read: nothing beyond it is read.
  write("growing", "ab");
  // The descriptor is opened while the file holds 2 bytes. The append goes through a second stream
  // to the same file, so the read with a bound of 100000 meets 200002 bytes.
  auto fd = open_regular(AT_FDCWD, at("growing"));
  ASSERT_TRUE(fd);
  std::ofstream(at("growing"), std::ios::app) << std::string(200000, 'x');
  auto grown = read_all<std::vector<unsigned char>>(fd->get(), 100000);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), EFBIG);
}

TEST_F(Files, AnUnnamedTemporaryFileLeavesNoName) {
  auto file = unnamed_temp_file(m_dir);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(write_fully(file->get(), "kept", 4));
  EXPECT_TRUE(fs::is_empty(m_dir));
  // The write leaves the offset at 4, the end of the data, so it goes back to 0 before "kept" is
  // read.
  ASSERT_EQ(::lseek(file->get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_all<std::string>(file->get()).value_or(""), "kept");
  EXPECT_EQ(unnamed_temp_file(at("missing")).error(), ENOENT);
}

} // namespace
} // namespace lunso::base
