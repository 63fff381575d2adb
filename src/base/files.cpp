#include "base/files.h"

#include <cerrno>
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

std::expected<Fd, int> open_regular_file(std::string_view path) {
  if (base::has_nul(path)) return std::unexpected(EINVAL);
  const std::string owned(path);
  // O_NONBLOCK: opening a named pipe must not wait for a writer; only a regular file is read.
  Fd fd(::open(owned.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return fd;
}

std::expected<std::string, int> read_file(std::string_view path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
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
