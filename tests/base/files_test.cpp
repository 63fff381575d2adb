// Reading a whole file whose path came from outside: regular files only, never waiting, bounded.
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lunso::base {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, RegularFilesOnlyAndNoLongerThanTheBound) {
  const fs::path dir = fs::temp_directory_path() / ("lunso-files-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string big(200'000, 'b');
  struct Case {
    std::string path;
    std::size_t max;
    std::expected<std::string, int> expected;
  };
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
  fs::remove_all(dir);
}

} // namespace
} // namespace lunso::base
