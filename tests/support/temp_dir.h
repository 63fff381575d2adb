#pragma once
// Folders of a test's own under $TMPDIR (else /tmp), removed whole when done: the machine's
// temporary folder is shared and short of room, so no run may leave one behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::test_support {

// Where temporary folders go: $TMPDIR when set, else /tmp.
inline std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Removes `path` and all below it; folders a test made read-only are made writable first.
inline void remove_tree(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return;
  std::error_code ec;
  ::chmod(path.c_str(), 0755);
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path, ec);
}

// A fresh folder "<parent>/<prefix>-XXXXXX" (parent: temp_root() when empty), removed with all
// it holds when the object ends. Only the process that made it removes it, so a forked child
// that ends normally leaves its parent's folder alone.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix, const std::string& parent = "") : m_owner(::getpid()) {
    const std::string base = parent.empty() ? temp_root() : parent;
    std::string pattern = base + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary folder in " << base;
      return;
    }
    m_path = pattern;
  }
  ~TempDir() {
    if (::getpid() == m_owner) remove_tree(m_path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return m_path; }
  std::string operator/(std::string_view rel) const { return m_path + "/" + std::string(rel); }

 private:
  std::string m_path;
  pid_t m_owner;
};

// A fresh folder that lasts as long as the test program and is removed when it exits normally
// (returning from main or calling exit), for state that must be set up once per process.
inline const std::string& lasting_temp_dir(std::string_view prefix) {
  static std::vector<std::unique_ptr<TempDir>> kept;
  return kept.emplace_back(std::make_unique<TempDir>(prefix))->path();
}

} // namespace lunso::test_support
