#include "desktop/os/linux/integration/trash.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/beneath.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"

namespace lunso::os {
namespace {

// The messages GIO gives for the same failures, with the entry's (or folder's) name in them.
std::string display(const std::string& path) {
  gchar* shown = g_filename_display_name(path.c_str());
  std::string out = shown;
  g_free(shown);
  return out;
}

std::string failed(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + display(path) + ": " + g_strerror(err);
}

std::string no_trash_folder(const std::string& trash, const std::string& shown) {
  return "Unable to find or create trash directory " + display(trash) + " to trash " + display(shown);
}

// A folder of this user's in `parent`, made (0700) first when `make` asks for it; never a link.
// One that was made here and then proves unfit is removed again.
base::Fd own_folder(int parent, const char* name, bool make) {
  const bool made = make && ::mkdirat(parent, name, 0700) == 0;
  base::Fd fd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) return fd;
  if (made) ::unlinkat(parent, name, AT_REMOVEDIR);
  return base::Fd();
}

// The top folder of the file system the folder open as `dir_fd` lies on: up from it ("..")
// while the device stays the same.
base::Fd top_of(int dir_fd) {
  base::Fd here(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat here_st {};
  if (!here || ::fstat(here.get(), &here_st) != 0) return base::Fd();
  for (;;) {
    base::Fd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st {};
    if (!up || ::fstat(up.get(), &up_st) != 0) return base::Fd();
    if (up_st.st_dev != here_st.st_dev || up_st.st_ino == here_st.st_ino) return here;
    here = std::move(up);
    here_st = up_st;
  }
}

// GIO keeps no trash on a folder that is no mount point of its own, on the system's internal
// mounts, and on mounts marked "x-gvfs-notrash".
bool no_trash_at(const std::string& top) {
  GUnixMountEntry* mount = g_unix_mount_at(top.c_str(), nullptr);
  if (mount == nullptr) return true;
  bool refused = g_unix_mount_is_system_internal(mount);
  if (!refused) {
    const char* options = g_unix_mount_get_options(mount);
    GUnixMountPoint* point = nullptr;
    if (options == nullptr) {
      point = g_unix_mount_point_at(g_unix_mount_get_mount_path(mount), nullptr);
      if (point != nullptr) options = g_unix_mount_point_get_options(point);
    }
    refused = options != nullptr && std::strstr(options, "x-gvfs-notrash") != nullptr;
    if (point != nullptr) g_unix_mount_point_free(point);
  }
  g_unix_mount_free(mount);
  return refused;
}

// The n-th name for `name` in the trash: the name itself, then "a.2.md", "a.3.md" ... (the
// number before the first ".").
std::string trash_name(const std::string& name, int n) {
  if (n == 1) return name;
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return name + "." + std::to_string(n);
  return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

std::string info_text(const std::string& original) {
  gchar* escaped = g_uri_escape_string(original.c_str(), "/", FALSE);
  GDateTime* now = g_date_time_new_now_local();
  gchar* when = now != nullptr ? g_date_time_format(now, "%Y-%m-%dT%H:%M:%S") : g_strdup("9999-12-31T23:59:59");
  if (now != nullptr) g_date_time_unref(now);
  std::string text = std::string("[Trash Info]\nPath=") + escaped + "\nDeletionDate=" + when + "\n";
  g_free(when);
  g_free(escaped);
  return text;
}

// A trash folder open, its path for messages and the entry's original place as its info file
// records it.
struct Trash {
  base::Fd fd;
  std::string path;
  std::string original;
};

std::expected<Trash, std::string> choose_trash(int dir_fd, const struct stat& where, const std::string& location,
                                               const std::string& shown, const TrashHome& home) {
  struct stat home_st {};
  if (::stat(home.home.c_str(), &home_st) != 0) return std::unexpected(failed("Error trashing file", shown, errno));
  if (where.st_dev == home_st.st_dev) {
    Trash trash{base::Fd(), home.data_home + "/Trash", location};
    errno = 0;
    if (g_mkdir_with_parents(trash.path.c_str(), 0700) != 0) {
      return std::unexpected(failed("Unable to create trash directory", trash.path, errno));
    }
    trash.fd = base::Fd(::open(trash.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!trash.fd) return std::unexpected(failed("Unable to create trash directory", trash.path, errno));
    return trash;
  }
  base::Fd top = top_of(dir_fd);
  std::expected<std::string, int> top_path = std::unexpected(ENOENT);
  if (top) top_path = base::fd_path(top.get());
  if (!top_path) return std::unexpected("Unable to find toplevel directory to trash " + display(shown));
  if (no_trash_at(*top_path)) return std::unexpected(std::string("Trashing on system internal mounts is not supported"));

  const std::string uid = std::to_string(::geteuid());
  Trash trash;
  // The shared "$top/.Trash" counts only as a sticky folder, where no user can take another's.
  struct stat shared {};
  if (::fstatat(top.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0) {
    base::Fd global(::openat(top.get(), ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (global) trash.fd = own_folder(global.get(), uid.c_str(), true);
  }
  if (!trash.fd) {
    const std::string own = ".Trash-" + uid;
    trash.path = base::join_path(*top_path, own);
    trash.fd = own_folder(top.get(), own.c_str(), true);
    if (!trash.fd) return std::unexpected(no_trash_folder(trash.path, shown));
  } else {
    trash.path = base::join_path(base::join_path(*top_path, ".Trash"), uid);
  }
  // Recorded relative to the top of the file system, which may be mounted elsewhere later.
  trash.original = location;
  if (base::path_lies_in(location, *top_path)) {
    std::string_view rest = std::string_view(location).substr(top_path->size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    trash.original = std::string(rest);
  }
  return trash;
}

constexpr std::string_view kInfoSuffix = ".trashinfo";

// How long another program's delete may take between making its record and moving its entry: an
// empty record is filled right after it is made; a whole one waits for the entry's move, which
// some file managers make by copying.
constexpr std::int64_t kEmptyRecordSeconds = 10;
constexpr std::int64_t kWholeRecordSeconds = 600;

// Removes the records in "info" whose entry never reached "files": what a delete killed between
// making its record and moving its entry leaves (the entry is still where it was). A record
// counts as left over only once it is older than any delete takes to get from one to the other.
void remove_stale_records(int info_fd, int files_fd) {
  base::DirStream dir = base::open_dir(base::Fd(::openat(info_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!dir) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int fd = ::dirfd(dir.get());
  while (const struct dirent* ent = ::readdir(dir.get())) {
    const std::string_view record(ent->d_name);
    if (record.size() <= kInfoSuffix.size() || !record.ends_with(kInfoSuffix)) continue;
    const std::string entry(record.substr(0, record.size() - kInfoSuffix.size()));
    struct stat st {};
    if (::fstatat(files_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t age = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec);
    if (age > (st.st_size == 0 ? kEmptyRecordSeconds : kWholeRecordSeconds)) ::unlinkat(fd, ent->d_name, 0);
  }
}

void announce(const TrashStepHook& hook, std::string_view step) {
  if (hook) hook(step);
}

} // namespace

TrashHome user_trash_home() { return TrashHome{g_get_home_dir(), g_get_user_data_dir()}; }

std::expected<void, std::string> trash_entry(int dir_fd, const std::string& name, const std::string& shown,
                                             const TrashHome& home, const TrashStepHook& hook) {
  struct stat entry {};
  if (::fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(failed("Error trashing file", shown, errno));
  }
  // A file's folder decides the file system (on an overlay a file's own device differs).
  struct stat where = entry;
  if (!S_ISDIR(entry.st_mode) && ::fstat(dir_fd, &where) != 0) {
    return std::unexpected(failed("Error trashing file", shown, errno));
  }
  auto folder = base::fd_path(dir_fd);
  const std::string location = folder ? base::join_path(*folder, name) : shown;
  auto trash = choose_trash(dir_fd, where, location, shown, home);
  if (!trash) return std::unexpected(std::move(trash.error()));

  ::mkdirat(trash->fd.get(), "info", 0700);
  ::mkdirat(trash->fd.get(), "files", 0700);
  base::Fd info(::openat(trash->fd.get(), "info", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  base::Fd files(::openat(trash->fd.get(), "files", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!info || !files) return std::unexpected(no_trash_folder(trash->path, shown));
  remove_stale_records(info.get(), files.get());

  const std::string text = info_text(trash->original);
  for (int n = 1;; ++n) {
    const std::string taken = trash_name(name, n);
    const std::string info_name = taken + ".trashinfo";
    base::Fd record(::openat(info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record) {
      if (errno == EEXIST) continue;
      return std::unexpected(failed("Unable to create trashing info file for", shown, errno));
    }
    announce(hook, "record made");
    // The record is whole before the entry moves, so that no reader meets it half-written.
    auto written = base::write_fully(record.get(), text.data(), text.size());
    const int write_error = written ? (record.close() ? 0 : errno) : written.error();
    if (write_error != 0) {
      ::unlinkat(info.get(), info_name.c_str(), 0);
      return std::unexpected(failed("Unable to create trashing info file for", shown, write_error));
    }
    announce(hook, "record written");
    auto moved = base::rename_new_at(dir_fd, name.c_str(), files.get(), taken.c_str());
    if (moved) return {};
    ::unlinkat(info.get(), info_name.c_str(), 0);
    // A name held in "files" without its record: never replaced, the next name is tried.
    if (moved.error() == EEXIST) continue;
    if (moved.error() == EXDEV) {
      return std::unexpected("Unable to trash file " + display(shown) + " across filesystem boundaries");
    }
    return std::unexpected(failed("Unable to trash file", shown, moved.error()));
  }
}

} // namespace lunso::os
