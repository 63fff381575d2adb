#include "desktop/storage/atomic.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"

namespace lunso::atomic {
namespace {

// Makes temporary names unique within the process; the process id does it across processes.
std::atomic<std::uint64_t> g_next_temp{0};

WriteError os_error(int err) { return WriteError{err, base::os_error_text(err)}; }

WriteError invalid_input() { return WriteError{EINVAL, "invalid input parameter"}; }

// The file a write of `path` really changes: a symbolic link is followed to the file it
// names, even when that file does not exist yet.
std::string find_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path;
  if (!S_ISLNK(st.st_mode)) return path;
  if (auto canonical = base::canonicalize(path)) return *canonical;
  // A dangling link: its text names the file to create.
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return path;
  text.resize(static_cast<std::size_t>(n));
  if (base::is_absolute_path(text)) return text;
  auto parent = base::parent_path(path);
  if (!parent || parent->empty()) return text;
  return base::join_path(*parent, text);
}

} // namespace

std::string temp_name(std::string_view file_name, long pid, std::uint64_t n) {
  // Appended, not `"." + std::string`: GCC 12 warns (-Wrestrict) about that inlined copy, bug 105329.
  std::string suffix(1, '.');
  suffix += std::to_string(pid);
  suffix += '-';
  suffix += std::to_string(n);
  suffix += ".lunso-tmp";
  // A file name holds 255 bytes. Near that limit the target's name is shortened (by whole
  // characters) in its temporary name; otherwise a file with a long name could never be saved.
  constexpr std::size_t kNameMax = 255;
  const std::size_t room = kNameMax - 1 - suffix.size();
  std::string out = ".";
  out += base::take_bytes(file_name, room);
  out += suffix;
  return out;
}

std::expected<void, WriteError> write_at(int dir_fd, std::string_view name_in, std::string_view bytes, Access access) {
  const auto name = base::file_name(name_in);
  if (base::has_nul(name_in) || !name || *name != name_in || !base::is_valid_utf8(*name)) {
    return std::unexpected(invalid_input());
  }
  const std::uint64_t n = g_next_temp.fetch_add(1, std::memory_order_relaxed);
  const std::string temp = temp_name(*name, static_cast<long>(::getpid()), n);

  // The file itself, not where a link of its name leads: a link is replaced, never written through.
  struct stat target_st {};
  const bool target_exists =
      ::fstatat(dir_fd, name->c_str(), &target_st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(target_st.st_mode);
  if (target_exists && (target_st.st_mode & 0222) == 0 && access != Access::Private) {
    return std::unexpected(WriteError{EACCES, "permission denied"});
  }

  // A private file is never readable by others, not even for the moment before the
  // permission bits are set.
  const mode_t create_mode = access == Access::Private ? 0600 : 0666;
  const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          create_mode);
  if (fd < 0) {
    const int err = errno;
    // Exclusive creation failed, so the name is not ours: nothing to remove.
    return std::unexpected(os_error(err));
  }

  auto fail = [&](int err, bool open) -> std::unexpected<WriteError> {
    if (open) ::close(fd);
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(os_error(err));
  };

  if (access == Access::Private) {
    if (::fchmod(fd, 0600) != 0) return fail(errno, true);
  } else if (target_exists) {
    if (::fchmod(fd, target_st.st_mode & 07777) != 0) return fail(errno, true);
  }
  if (auto w = base::write_fully(fd, bytes.data(), bytes.size()); !w) return fail(w.error(), true);
  if (::fsync(fd) != 0) return fail(errno, true);
  ::close(fd);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name->c_str()) != 0) return fail(errno, false);
  return {};
}

std::expected<void, WriteError> write_with(std::string_view path_in, std::string_view bytes, Access access) {
  // A C string ends at the first NUL: such a path would name another file.
  if (base::has_nul(path_in)) return std::unexpected(invalid_input());
  const std::string target = find_target(std::string(path_in));
  const auto name = base::file_name(target);
  if (!name || !base::is_valid_utf8(*name)) return std::unexpected(invalid_input());
  const auto parent = base::parent_path(target);
  const std::string folder = parent && !parent->empty() ? *parent : std::string(".");
  base::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error(errno));
  return write_at(dir.get(), *name, bytes, access);
}

std::expected<void, WriteError> write_with(std::string_view path, std::span<const unsigned char> bytes,
                                           Access access) {
  return write_with(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), access);
}

} // namespace lunso::atomic
