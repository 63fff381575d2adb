#include "desktop/storage/atomic.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"
#include "base/files.h"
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
  if (text.starts_with('+') || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  return base::parse_decimal_u64(text);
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

std::string temp_name(std::string_view file_name, long pid, std::uint64_t n, std::string_view ending) {
  // Appended, not `"." + std::string`: GCC 12 warns (-Wrestrict) about that inlined copy, bug 105329.
  std::string suffix(1, '.');
  suffix += std::to_string(pid);
  suffix += '-';
  suffix += std::to_string(n);
  suffix += ending;
  // A file name holds 255 bytes. Near that limit the target's name is shortened (by whole
  // characters) in its temporary name; otherwise a file with a long name could never be saved.
  constexpr std::size_t kNameMax = 255;
  const std::size_t room = kNameMax - 1 - suffix.size();
  std::string out = ".";
  out += base::take_bytes(file_name, room);
  out += suffix;
  return out;
}

std::expected<void, int> sync_folder(int dir_fd) {
  // An O_PATH descriptor cannot be flushed: the folder is opened again for it.
  base::Fd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  if (::fsync(dir.get()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<TempFile, int> TempFile::create(int dir_fd, std::string_view target_name, mode_t mode,
                                              std::string_view suffix) {
  if (target_name.empty() || target_name.find('/') != std::string_view::npos || base::has_nul(target_name)) {
    return std::unexpected(EINVAL);
  }
  const std::uint64_t n = g_next_temp.fetch_add(1, std::memory_order_relaxed);
  std::string name = temp_name(target_name, static_cast<long>(::getpid()), n, suffix);
  // Readable too: a copy kept aside is read back when it is needed.
  base::Fd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  // Exclusive creation failed, so the name is not ours: nothing to remove.
  if (!fd) return std::unexpected(errno);
  return TempFile(dir_fd, std::move(name), std::move(fd));
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_dir(std::exchange(other.m_dir, -1)), m_name(std::move(other.m_name)), m_fd(std::move(other.m_fd)) {}

TempFile::~TempFile() {
  m_fd.reset();
  if (m_dir >= 0) ::unlinkat(m_dir, m_name.c_str(), 0);
}

std::expected<void, int> TempFile::flush() {
  if (::fsync(m_fd.get()) != 0) return std::unexpected(errno);
  if (!m_fd.close()) return std::unexpected(EIO);
  return {};
}

std::expected<void, int> TempFile::rename_to(std::string_view final_name, Replace how) {
  if (base::has_nul(final_name)) return std::unexpected(EINVAL);
  const std::string to(final_name);
  if (how == Replace::Never) {
    if (auto moved = base::rename_new_at(m_dir, m_name.c_str(), m_dir, to.c_str()); !moved) return moved;
  } else if (::renameat(m_dir, m_name.c_str(), m_dir, to.c_str()) != 0) {
    return std::unexpected(errno);
  }
  const int dir = std::exchange(m_dir, -1);
  // The name is in place whatever the flush of its folder answers; a failure there leaves
  // nothing a caller could undo.
  (void)sync_folder(dir);
  return {};
}

namespace {

// The extended attribute names of an open file (none where the file system keeps none).
std::expected<std::vector<std::string>, int> attribute_names(int fd) {
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(errno);
    }
    std::string list(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) return std::unexpected(errno);
    std::vector<std::string> names;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::size_t end = list.find('\0', at);
      if (end == std::string::npos || end == at) break;
      names.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
}

std::expected<std::string, int> attribute_value(int fd, const std::string& name) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return std::unexpected(errno);
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
}

// Gives the new file `temp` what the file it replaces (`old`, open, with status `st`) has
// besides its bytes: owner and group, extended attributes (ACLs are among them) and permission
// bits. False when any of it cannot be given.
bool give_what_it_had(int temp, int old, const struct stat& st) {
  auto wanted = attribute_names(old);
  auto present = attribute_names(temp);
  if (!wanted || !present) return false;
  // What the new file took from its folder (a default ACL) but the old one does not have.
  for (const std::string& name : *present) {
    if (std::find(wanted->begin(), wanted->end(), name) != wanted->end()) continue;
    if (::fremovexattr(temp, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  for (const std::string& name : *wanted) {
    auto value = attribute_value(old, name);
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed meanwhile
      return false;
    }
    // An attribute the system gave the new file already (a security label) is not set again.
    if (auto same = attribute_value(temp, name); same && *same == *value) continue;
    if (::fsetxattr(temp, name.c_str(), value->data(), value->size(), 0) != 0) return false;
  }
  // With an access ACL in place the bits also set its entries, to what the old file had.
  if (::fchmod(temp, st.st_mode & 07777) != 0) return false;
  // The owner last: the attributes above are set while the file is still this process's own.
  struct stat now {};
  if (::fstat(temp, &now) != 0) return false;
  if (now.st_uid == st.st_uid && now.st_gid == st.st_gid) return true;
  if (::fchown(temp, st.st_uid, st.st_gid) != 0) return false;
  // A change of owner clears the set-id bits.
  return (st.st_mode & 06000) == 0 || ::fchmod(temp, st.st_mode & 07777) == 0;
}

// Writes `bytes` into the regular file `name` itself, keeping its inode and with it its other
// names, owner and attributes. Its old bytes are first copied aside, on the device, so that a
// failed write is undone from them and a killed one leaves them beside the file.
std::expected<void, WriteError> write_in_place(int dir_fd, const std::string& name, std::string_view bytes) {
  base::Fd file(::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));

  auto aside = TempFile::create(dir_fd, name, 0600, ".lunso-old");
  if (!aside) return std::unexpected(os_error(aside.error()));
  // Readable by the file's owner, no one else; the old bytes may be private.
  (void)::fchown(aside->fd(), st.st_uid, st.st_gid);
  const int copy = aside->fd();
  auto put = [](int to) {
    return [to](std::string_view piece) { return base::write_fully(to, piece.data(), piece.size()); };
  };
  if (auto kept = base::read_pieces(file.get(), put(copy)); !kept) return std::unexpected(os_error(kept.error()));
  if (::fsync(copy) != 0) return std::unexpected(os_error(errno));
  if (auto synced = sync_folder(dir_fd); !synced) return std::unexpected(os_error(synced.error()));

  auto overwrite = [&](int from_fd, std::string_view from_bytes, off_t size) -> std::expected<void, int> {
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
    if (from_fd >= 0) {
      if (auto w = base::read_pieces(from_fd, put(file.get())); !w) return w;
    } else if (auto w = base::write_fully(file.get(), from_bytes.data(), from_bytes.size()); !w) {
      return w;
    }
    if (::ftruncate(file.get(), size) != 0 || ::fsync(file.get()) != 0) return std::unexpected(errno);
    return {};
  };
  auto written = overwrite(-1, bytes, static_cast<off_t>(bytes.size()));
  if (written) return {};  // the copy aside goes with `aside`
  if (!overwrite(copy, {}, st.st_size)) aside->keep();  // the old bytes stay where they were copied
  return std::unexpected(os_error(written.error()));
}

// The replacement by a new file: written under a temporary name, given the mode (and, for a
// shared write with the old file open as `old`, all else the old file had), flushed and renamed
// over the target. False, with nothing changed, when the new file cannot be given what the old
// one had.
std::expected<bool, WriteError> replace_by_new(int dir_fd, const std::string& name, std::string_view bytes,
                                               Access access, int old, const struct stat* target_st) {
  // A private file is never readable by others, not even for the moment before the
  // permission bits are set.
  auto temp = TempFile::create(dir_fd, name, access == Access::Private ? 0600 : 0666);
  if (!temp) return std::unexpected(os_error(temp.error()));
  if (access == Access::Private) {
    if (::fchmod(temp->fd(), 0600) != 0) return std::unexpected(os_error(errno));
  } else if (old >= 0) {
    if (!give_what_it_had(temp->fd(), old, *target_st)) return false;
  } else if (target_st != nullptr) {
    if (::fchmod(temp->fd(), target_st->st_mode & 07777) != 0) return std::unexpected(os_error(errno));
  }
  if (auto w = base::write_fully(temp->fd(), bytes.data(), bytes.size()); !w) return std::unexpected(os_error(w.error()));
  if (auto flushed = temp->flush(); !flushed) return std::unexpected(os_error(flushed.error()));
  if (auto renamed = temp->rename_to(name, TempFile::Replace::Any); !renamed) {
    return std::unexpected(os_error(renamed.error()));
  }
  return true;
}

} // namespace

std::expected<void, WriteError> write_at(int dir_fd, std::string_view name_in, std::string_view bytes, Access access) {
  const auto name = base::file_name(name_in);
  if (base::has_nul(name_in) || !name || *name != name_in || !base::is_valid_utf8(*name)) {
    return std::unexpected(invalid_input());
  }
  // Before this write's own temporary takes room: on a full disk the leftovers' may be what it needs.
  remove_stale_temps(dir_fd);

  // The file itself, not where a link of its name leads: a link is replaced, never written through.
  struct stat target_st {};
  const bool target_exists =
      ::fstatat(dir_fd, name->c_str(), &target_st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(target_st.st_mode);
  if (target_exists && (target_st.st_mode & 0222) == 0 && access != Access::Private) {
    return std::unexpected(WriteError{EACCES, "permission denied"});
  }

  // A shared write keeps what the old file had; a private one is made for this process alone
  // and only gets its mode.
  base::Fd old;
  if (target_exists && access == Access::Shared && S_ISREG(target_st.st_mode)) {
    old.reset(::openat(dir_fd, name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // What this process may not read it may not take over either: such a file is written as
    // itself, as far as its permissions allow.
    if (!old && (errno == EACCES || errno == EPERM)) return write_in_place(dir_fd, *name, bytes);
    if (::fstat(old.get(), &target_st) != 0 || !S_ISREG(target_st.st_mode)) old.reset();
    // Its other names would keep the old bytes: the file itself is written.
    if (old && target_st.st_nlink > 1) return write_in_place(dir_fd, *name, bytes);
  }
  auto replaced = replace_by_new(dir_fd, *name, bytes, access, old.get(), target_exists ? &target_st : nullptr);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  // What cannot be given to a new file (another owner, an attribute this process may not set)
  // stays by writing into the old one.
  if (!*replaced) return write_in_place(dir_fd, *name, bytes);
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
