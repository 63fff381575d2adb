#pragma once
// A temporary folder with a fixed umask, and small file helpers, for the vault, atomic-write
// and file-version tests.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace lunso::testing {

namespace fs = std::filesystem;

// The vault tests' folder: files made in it get the modes the tests expect.
class TempDir : public test_support::TempDir {
 public:
  explicit TempDir(const std::string& parent = "") : test_support::TempDir("lunso-vault", parent) { ::umask(022); }
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void make_dir(const std::string& path) { fs::create_directories(path); }

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool is_dir_path(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The entry names of a folder, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// True when file modes bind this process. Root normally passes them (and the cases about
// unreadable or unwritable files are skipped); `make test` runs root's tests without the
// capabilities that override them, so those cases run there too.
inline bool file_modes_bind() {
  std::string made = test_support::temp_root() + "/lunso-modes-XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) return false;
  const char* dir = made.c_str();
  ::chmod(dir, 0);
  const std::string probe = std::string(dir) + "/probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const bool write_refused = fd < 0 && errno == EACCES;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  DIR* listing = ::opendir(dir);
  const bool read_refused = listing == nullptr && errno == EACCES;
  if (listing) ::closedir(listing);
  ::rmdir(dir);
  return write_refused && read_refused;
}

} // namespace lunso::testing
