#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"

namespace lunso::base {

std::expected<void, int> make_dirs(std::string_view path) {
  if (base::has_nul(path) || path.empty()) return std::unexpected(path.empty() ? ENOENT : EINVAL);
  const std::string owned(path);
  if (::mkdir(owned.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    auto parent = base::parent_path(owned);
    if (parent && !parent->empty()) {
      if (auto made = make_dirs(*parent); !made) return made;
      if (::mkdir(owned.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  if (err == EEXIST && is_dir(owned)) return {};
  return std::unexpected(err);
}

std::expected<std::string, int> read_file(std::string_view path, std::size_t max) {
  if (base::has_nul(path)) return std::unexpected(EINVAL);
  const std::string owned(path);
  // O_NONBLOCK: opening a named pipe must not wait for a writer; only a regular file is read.
  const int fd = ::open(owned.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = st.st_mode == 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(err);
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, max)));
  char buf[65536];
  for (;;) {
    // One byte past the bound tells a file that is too long from one that just fits.
    const std::size_t room = max - std::min(max, out.size());
    const std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > room) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_dir(std::string_view path) {
  if (base::has_nul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(std::string_view path) {
  if (base::has_nul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace lunso::base
