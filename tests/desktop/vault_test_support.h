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

namespace lunso::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& parent = "") {
    ::umask(022);
    std::string base = parent;
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/lunso-vault-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp in " << base;
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Folders made read-only by a test must be writable again to be removed.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(m_path.c_str(), 0755);
    fs::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

 private:
  std::string m_path;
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
  char dir[] = "/tmp/lunso-modes-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return false;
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
