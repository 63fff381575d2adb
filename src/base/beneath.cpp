#include "base/beneath.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include "base/paths.h"

namespace lunso::base {
namespace {

// Links followed on one way at most, as the kernel counts them.
constexpr int kMaxLinks = 40;

// Tries the kernel makes ask for again when a rename elsewhere raced a ".." of the way.
constexpr int kKernelRetries = 8;

// Where a way may lead: below the folder it starts from, or anywhere a path can.
enum class Way { Beneath, Anywhere };

long openat2_way(int dir_fd, const char* path, int flags, Links links = Links::Follow, Way way = Way::Beneath) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  if (way == Way::Beneath) how.resolve |= RESOLVE_BENEATH;
  if (links == Links::Refuse) how.resolve |= RESOLVE_NO_SYMLINKS;
  return ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
}

// Older kernels lack openat2 (ENOSYS) and some sandboxes filter it (EPERM). Asked once.
bool kernel_has_beneath() {
  static const bool has = [] {
    const long fd = openat2_way(AT_FDCWD, ".", O_PATH);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    return errno != ENOSYS && errno != EPERM;
  }();
  return has;
}

std::expected<std::string, int> read_link(int dir_fd, const char* name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir_fd, name, text.data(), text.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(n) >= text.size()) return std::unexpected(ENAMETOOLONG);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The walk of Resolver::Steps: each component is opened without following a link, from the
// folder reached so far; a link's text is put in front of what remains of the way. Way::Anywhere
// lets the way leave the start folder as a path would (an absolute text starts again at "/", a
// ".." goes above it) and refuses the links of /proc: their text is not where they lead.
class Walk {
 public:
  Walk(int root_fd, int flags, Links links, Way way = Way::Beneath)
      : m_start(root_fd), m_flags(flags), m_links_followed(links == Links::Follow), m_way(way) {}

  std::expected<Fd, int> open(std::string_view rel) {
    if (is_absolute_path(rel)) {
      if (auto top = start_at("/"); !top) return std::unexpected(top.error());
    }
    // A trailing "/" asks for a folder, as it does of the kernel.
    if (rel.ends_with('/')) m_flags |= O_DIRECTORY;
    prepend(rel);
    while (!m_todo.empty()) {
      const std::string name = std::move(m_todo.front());
      m_todo.pop_front();
      if (name == "..") {
        if (!m_folders.empty()) {
          m_folders.pop_back();
        } else if (auto up = start_at(".."); !up) {
          return std::unexpected(up.error());
        }
        continue;
      }
      const bool last = m_todo.empty();
      auto step = last && (m_flags & O_PATH) == 0 ? open_last(name) : open_step(name, last);
      if (!step) return std::unexpected(step.error());
      if (step->valid()) {
        if (last) return std::move(*step);
        m_folders.push_back(std::move(*step));
      }
    }
    // The way ended in a folder already entered (".", "..", or a link to one).
    Fd fd(::openat(here(), ".", m_flags | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
  }

 private:
  int here() const { return m_folders.empty() ? m_start : m_folders.back().get(); }

  // Goes on from the folder `to` names from here ("/" or ".."), where the way may leave the start.
  std::expected<void, int> start_at(const char* to) {
    if (m_way == Way::Beneath) return std::unexpected(EXDEV);
    Fd folder(::openat(here(), to, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(errno);
    m_folders.clear();
    m_left = std::move(folder);
    m_start = m_left.get();
    return {};
  }

  void prepend(std::string_view path) {
    const auto components = path_components(path);
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      if (it->kind != PathComponentKind::Current) m_todo.emplace_front(it->text);
    }
  }

  // A link's text becomes the next part of the way; an absolute one leads out.
  std::expected<Fd, int> follow(const std::string& text) {
    if (!m_links_followed || ++m_links > kMaxLinks) return std::unexpected(ELOOP);
    if (m_way == Way::Anywhere && in_proc(here())) return std::unexpected(ELOOP);
    if (text.empty()) return std::unexpected(ENOENT);
    if (is_absolute_path(text)) {
      if (auto top = start_at("/"); !top) return std::unexpected(top.error());
    }
    prepend(text);
    return Fd();
  }

  // Whether the folder open as `fd` lies in /proc, where a link's text (a path, "pipe:[12]", a
  // folder of another mount namespace named as that one sees it) is not where it leads.
  static bool in_proc(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
  }

  // A folder on the way, or the last component held as a path only (O_PATH). An invalid Fd
  // answers a link that was followed.
  std::expected<Fd, int> open_step(const std::string& name, bool last) {
    Fd fd(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode) && !(last && (m_flags & O_NOFOLLOW))) {
      auto text = read_link(fd.get(), "");
      if (!text) return std::unexpected(text.error());
      return follow(*text);
    }
    if ((!last || (m_flags & O_DIRECTORY)) && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    return fd;
  }

  // The last component, opened as asked. A link there shows as the open's failure (O_NOFOLLOW).
  std::expected<Fd, int> open_last(const std::string& name) {
    Fd fd(::openat(here(), name.c_str(), m_flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    if ((err != ELOOP && err != ENOTDIR) || (m_flags & O_NOFOLLOW)) return std::unexpected(err);
    auto text = read_link(here(), name.c_str());
    if (text) return follow(*text);
    if (err == ENOTDIR || text.error() != EINVAL) return std::unexpected(err == ENOTDIR ? err : text.error());
    // It was a link a moment ago and is none now: look again.
    if (++m_links > kMaxLinks) return std::unexpected(ELOOP);
    m_todo.push_front(name);
    return Fd();
  }

  int m_start;  // the folder the way goes on from when none was entered
  Fd m_left;    // that folder, once the way has left the root
  int m_flags;
  bool m_links_followed;
  Way m_way;
  std::deque<std::string> m_todo;
  std::vector<Fd> m_folders;  // entered below the root, the innermost last
  int m_links = 0;
};

std::expected<Fd, int> by_kernel(int root_fd, const char* rel, int flags, Links links) {
  for (int tries = 0; tries < kKernelRetries; ++tries) {
    const long fd = openat2_way(root_fd, rel, flags, links);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != EAGAIN) return std::unexpected(errno);
  }
  return Walk(root_fd, flags, links).open(rel);
}

bool uses_kernel(Resolver resolver) { return resolver == Resolver::Kernel && kernel_has_beneath(); }

// `where` made relative to `root`, in which it lies: its components after those of `root`.
std::string below(std::string_view where, std::string_view root) {
  const auto parts = path_components(where);
  std::string rel;
  for (std::size_t i = path_components(root).size(); i < parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += parts[i].text;
  }
  return rel.empty() ? std::string(".") : rel;
}

bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The way left the root; what it reaches counts all the same when it is a file of the root. It
// is followed as a path would be, except through the magic links of /proc, and held as a path,
// so that nothing outside is opened for real. Its name is only a hint: a file reached through
// another process's /proc/<pid>/root is named as that mount namespace sees it. It counts when
// that name, opened below the root without following any link, is the very file reached; the
// answer is opened again through what was found below the root.
std::expected<Fd, int> inside_after_all(int root_fd, const char* rel, int flags, Resolver resolver) {
  const int hold = O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY));
  std::expected<Fd, int> held = std::unexpected(0);
  if (uses_kernel(resolver)) {
    const long fd = openat2_way(root_fd, rel, hold, Links::Follow, Way::Anywhere);
    held = fd >= 0 ? std::expected<Fd, int>(Fd(static_cast<int>(fd))) : std::unexpected(errno);
  } else {
    held = Walk(root_fd, hold, Links::Follow, Way::Anywhere).open(rel);
  }
  if (!held) return std::unexpected(held.error());
  auto where = fd_path(held->get());
  auto root = fd_path(root_fd);
  if (!where || !root || !path_lies_in(*where, *root)) return std::unexpected(EXDEV);
  auto found = open_beneath(root_fd, below(*where, *root).c_str(), O_PATH | O_NOFOLLOW, resolver, Links::Refuse);
  if (!found || !same_file(found->get(), held->get())) return std::unexpected(EXDEV);
  if (flags & O_PATH) return found;
  struct stat st {};
  if (::fstat(found->get(), &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);  // O_NOFOLLOW and a link
  char again[40];
  std::snprintf(again, sizeof again, "/proc/self/fd/%d", found->get());
  Fd fd(::open(again, (flags & ~O_NOFOLLOW) | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return fd;
}

} // namespace

std::expected<Fd, int> open_beneath(int root_fd, const char* rel, int flags, Resolver resolver, Links links) {
  if (flags & O_CREAT) return std::unexpected(EINVAL);
  if (*rel == '\0') rel = ".";
  auto opened = uses_kernel(resolver) ? by_kernel(root_fd, rel, flags, links) : Walk(root_fd, flags, links).open(rel);
  // Following no link, only a ".." above the root leads out: refused as it stands.
  if (opened || opened.error() != EXDEV || links == Links::Refuse) return opened;
  return inside_after_all(root_fd, rel, flags, resolver);
}

std::expected<Fd, int> open_beneath(int root_fd, std::string_view rel, int flags, Resolver resolver, Links links) {
  if (has_nul(rel)) return std::unexpected(EINVAL);
  return open_beneath(root_fd, std::string(rel).c_str(), flags, resolver, links);
}

std::expected<std::string, int> fd_path(int fd) {
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, path.data(), path.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(n) >= path.size()) return std::unexpected(ENAMETOOLONG);
  path.resize(static_cast<std::size_t>(n));
  // "pipe:[12]", "anon_inode:..." and the like have no place among the folders.
  if (!is_absolute_path(path)) return std::unexpected(EINVAL);
  return path;
}

} // namespace lunso::base
