/*
 * Opens, reads, creates and renames files, passing failures on as errno values. Reading is
 * layered: open_regular vets the file, read_all takes its bytes within the limit, read_file joins
 * the two and read_small_file adds a log record. Folder creation, temporary files and renames
 * first try one system call and take a longer way only on certain errors.
 */
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"

namespace lunso::base {

std::expected<void, int> make_dirs(std::string_view path) {
  if (base::has_nul(path) || path.empty()) return std::unexpected(path.empty() ? ENOENT : EINVAL);
  const std::string owned(path);
  if (::mkdir(owned.c_str(), 0777) == 0) return {};
  int err = errno;
  // Only a missing ancestor leads upwards: for /a/b/c with just /a present, the inner call makes
  // /a/b, then the second mkdir makes c.
  if (err == ENOENT) {
    auto parent = base::parent_path(owned);
    if (parent && !parent->empty()) {
      if (auto made = make_dirs(*parent); !made) return made;
      if (::mkdir(owned.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // mkdir also answers EEXIST when another process made the folder in the meantime, so what counts
  // is that a folder is there now.
  if (err == EEXIST && is_dir(owned)) return {};
  return std::unexpected(err);
}

std::expected<Fd, int> open_regular(int dir_fd, std::string_view name, Links links) {
  if (base::has_nul(name)) return std::unexpected(EINVAL);
  const std::string owned(name);
  // O_NONBLOCK: opening a named pipe must not wait for a writer; only a regular file is read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  Fd fd(::openat(dir_fd, owned.c_str(), flags));
  if (!fd) return std::unexpected(errno);
  // The type is taken from the open descriptor, not from the name again, so a name that changes
  // hands meanwhile cannot alter what was checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return fd;
}

template <typename Buffer>
std::expected<Buffer, int> read_all(int fd, std::uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > max_bytes) return std::unexpected(EFBIG);
  // One byte above the limit is enough to prove a file too large. kNoLimit stays as it is, since
  // adding 1 would wrap to 0.
  const std::uint64_t cap = max_bytes == kNoLimit ? kNoLimit : max_bytes + 1;
  Buffer out;
  // One byte of room past the size shows at once a file that grew since.
  out.resize(static_cast<std::size_t>(size + 1));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (filled > max_bytes) return std::unexpected(EFBIG);
      // With a limit of 100 and a size of 40 the buffer starts at 41 bytes and grows to 101;
      // filling that ends in EFBIG. A /proc file that reports size 0 starts with 1 byte and goes
      // to 65536 when the limit allows.
      out.resize(static_cast<std::size_t>(std::min(std::max<std::uint64_t>(out.size() * 2, 65536), cap)));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return std::unexpected(EFBIG);
  out.resize(filled);
  return out;
}

// The template's body is visible only here, so a buffer type other than these two needs its own
// line or fails to link.
template std::expected<std::string, int> read_all(int, std::uint64_t);
template std::expected<std::vector<unsigned char>, int> read_all(int, std::uint64_t);

std::expected<void, int> read_pieces(int fd, const std::function<std::expected<void, int>(std::string_view)>& take) {
  std::vector<char> piece(std::size_t(1) << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return {};
    // The view points into `piece`, which the next read overwrites, so `take` has to copy whatever
    // it wants to keep.
    if (auto taken = take(std::string_view(piece.data(), static_cast<std::size_t>(n))); !taken) return taken;
    at += n;
  }
}

std::expected<std::string, int> read_file(std::string_view path, std::uint64_t max_bytes) {
  auto fd = open_regular(AT_FDCWD, path);
  if (!fd) return std::unexpected(fd.error());
  return read_all<std::string>(fd->get(), max_bytes);
}

std::expected<std::string, int> read_small_file(std::string_view path, std::uint64_t max_bytes) {
  auto text = read_file(path, max_bytes);
  if (!text && text.error() == EFBIG) {
    // Shifting by 10 gives whole KiB, so a limit of 65536 is logged as 64. The error still goes
    // back to the caller.
    log::warn("[files] " + lossy_utf8(path) + " is larger than " + std::to_string(max_bytes >> 10) + " KiB: not read");
  }
  return text;
}

std::expected<Fd, int> unnamed_temp_file(std::string_view dir) {
  if (base::has_nul(dir)) return std::unexpected(EINVAL);
  const std::string folder(dir);
  Fd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // Kernels and file systems without O_TMPFILE answer one of these; any other error is the
  // folder's own.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
  const std::string name = base::join_path(folder, ".lunso-" + random_token() + ".tmp");
  // O_EXCL fails when the name is already there, so the unlink below cannot hit a file that this
  // call merely opened.
  fd.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  ::unlink(name.c_str());
  return fd;
}

std::string temp_dir() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] == '/') return value;
  return "/tmp";
}

std::expected<void, int> rename_new_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // These three can mean that the flag is not supported here; anything else, EEXIST included, is
  // final.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected(err);
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a dangling link would look like a free name, and the plain rename
  // would replace it.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
  if (::renameat(from_dir, from, to_dir, to) == 0) return {};
  return std::unexpected(errno);
}

bool path_exists(std::string_view path) {
  // The system call stops at the first NUL byte, so without this check it would answer for a
  // shorter path.
  if (base::has_nul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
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
