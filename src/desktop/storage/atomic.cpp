#include "desktop/storage/atomic.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir.h"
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

constexpr std::string_view kTempSuffix = ".lunso-tmp";

// Far longer than any write of a temporary takes: a temporary not written to for this long is
// left over, whoever made it.
constexpr std::int64_t kStaleTempSeconds = 3600;

// Folders below a swept root deeper than this are left alone.
constexpr int kMaxSweepDepth = 64;

// Decimal digits as temp_name writes them: no sign, no leading zero.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

struct TempOwner {
  pid_t pid;
  std::uint64_t n;
};

// The writer of a temporary named ".<file>.<pid>-<n>.lunso-tmp"; nothing for any other name.
std::optional<TempOwner> temp_owner(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kTempSuffix.size());
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto n = plain_decimal(rest.substr(dash + 1));
  rest = rest.substr(0, dash);
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto pid = plain_decimal(rest.substr(dot + 1));
  if (!n || !pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  return TempOwner{static_cast<pid_t>(*pid), *n};
}

// Whether the write that made the temporary has surely ended. A process id that runs may be
// another program's by now; its temporaries wait for the age limit.
bool writer_gone(const TempOwner& owner) {
  if (owner.pid == ::getpid()) {
    // Numbers this process has not handed out yet belong to an earlier process of the same id.
    // The counter is read after the temporary was seen, so any of its own is below it.
    return owner.n >= g_next_temp.load();
  }
  return ::kill(owner.pid, 0) != 0 && errno == ESRCH;
}

// Removes the entry `name` of the folder open as `dir_fd` when it is a stale temporary; whether
// its name is a temporary's.
bool remove_if_stale_temp(int dir_fd, const char* name, const struct timespec& now) {
  auto owner = temp_owner(name);
  if (!owner) return false;
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return true;
  const bool old =
      static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec) > kStaleTempSeconds;
  if (old || writer_gone(*owner)) ::unlinkat(dir_fd, name, 0);
  return true;
}

struct timespec now_realtime() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The folder `fd` and the folders below it; `budget` counts the folders still to visit.
void sweep_below(base::Fd fd, int depth, std::size_t& budget, const struct timespec& now) {
  if (budget == 0) return;
  --budget;
  base::DirStream dir = base::open_dir(std::move(fd));
  if (!dir) return;
  while (const struct dirent* ent = ::readdir(dir.get())) {
    if (remove_if_stale_temp(::dirfd(dir.get()), ent->d_name, now)) continue;
    // ".", "..", and hidden folders (a repository's history, say)
    if (ent->d_name[0] == '.' || depth >= kMaxSweepDepth) continue;
    const auto type = base::entry_type(dir.get(), ent);
    if (!type || *type != DT_DIR) continue;
    base::Fd sub(::openat(::dirfd(dir.get()), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) sweep_below(std::move(sub), depth + 1, budget, now);
    if (budget == 0) return;
  }
}

} // namespace

void remove_stale_temps(int dir_fd) {
  base::DirStream dir = base::open_dir(base::Fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!dir) return;
  const struct timespec now = now_realtime();
  while (const struct dirent* ent = ::readdir(dir.get())) remove_if_stale_temp(::dirfd(dir.get()), ent->d_name, now);
}

void remove_stale_temps_below(std::string_view root) {
  if (base::has_nul(root)) return;
  std::size_t budget = kMaxSweptFolders;
  base::Fd fd(::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) sweep_below(std::move(fd), 0, budget, now_realtime());
}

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
  // Before this write's own temporary takes room: on a full disk the leftovers' may be what it needs.
  remove_stale_temps(dir_fd);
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
