// Results kept per file: read again exactly when the file may have changed.
#include "base/file_stamp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace lunso::base {
namespace {

class Stamps : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_FALSE(m_dir.path().empty()); }

  std::string path(const std::string& name = "f") const { return m_dir / name; }
  void write(const std::string& text, const std::string& name = "f") {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
  }

  // What the results give for the file now, with the clock of `now_ns`; counts the reads.
  std::string read(const std::string& key = "k", std::int64_t now_ns = 0, const std::string& name = "f") {
    Fd fd(::open(path(name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    auto compute = [&](int descriptor) {
      ++m_reads;
      char buffer[64] = {};
      const ssize_t got = ::pread(descriptor, buffer, sizeof buffer - 1, 0);
      return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    };
    return now_ns == 0 ? m_results.get(key, fd.get(), compute) : m_results.get(key, fd.get(), compute, now_ns);
  }

  // A clock far enough ahead that every file here counts as settled.
  static std::int64_t later() { return realtime_ns() + 60'000'000'000; }
  // Past the tick of the clock that file times come from.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  test_support::TempDir m_dir{"lunso-stamps"};
  FileResults<std::string> m_results{2};
  int m_reads = 0;
};

TEST_F(Stamps, AnUnchangedFileIsNotReadAgain) {
  write("one");
  EXPECT_EQ(read("k", later()), "one");
  EXPECT_EQ(read("k", later()), "one");
  EXPECT_EQ(m_reads, 1);
  // Another use of the same file is its own result.
  EXPECT_EQ(read("other", later()), "one");
  EXPECT_EQ(m_reads, 2);
}

// Every change a writer can make, also one that keeps the size and the modification time.
TEST_F(Stamps, EveryChangeIsReadAgain) {
  const struct {
    const char* name;
    std::function<void(Stamps&)> change;
    const char* after;
  } cases[] = {
      {"rewritten in place, same size", [](Stamps& s) { s.write("two"); }, "two"},
      {"grown", [](Stamps& s) { s.write("three"); }, "three"},
      {"replaced by another file of the same size and time",
       [](Stamps& s) {
         struct stat old {};
         ::stat(s.path().c_str(), &old);
         s.write("six", "g");
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ::utimensat(AT_FDCWD, s.path("g").c_str(), times, 0);
         ::rename(s.path("g").c_str(), s.path().c_str());
       },
       "six"},
      {"touched", [](Stamps& s) { ::utimensat(AT_FDCWD, s.path().c_str(), nullptr, 0); }, "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("one");
    tick();
    m_reads = 0;
    EXPECT_EQ(read("k", later()), "one");
    tick();
    c.change(*this);
    EXPECT_EQ(read("k", later()), c.after);
    EXPECT_EQ(m_reads, 2);
    tick();
  }
}

// A file changed within the last two seconds may be changed again within the same tick of the
// clock, to the same size: what it gave is not kept.
TEST_F(Stamps, AFreshFileIsReadEachTime) {
  for (const char* text : {"aaa", "bbb", "ccc"}) {
    write(text);
    EXPECT_EQ(read(), text);
  }
  EXPECT_EQ(read(), "ccc");
  EXPECT_EQ(m_reads, 4);
}

TEST_F(Stamps, TheResultUsedLongestAgoMakesRoom) {
  write("one");
  read("a", later());
  read("b", later());
  read("a", later());
  read("c", later());  // two places: "b" goes
  EXPECT_EQ(m_reads, 3);
  read("a", later());
  EXPECT_EQ(m_reads, 3);
  read("b", later());
  EXPECT_EQ(m_reads, 4);
}

} // namespace
} // namespace lunso::base
