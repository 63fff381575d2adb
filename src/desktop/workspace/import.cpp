#include "desktop/workspace/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/paths.h"
#include "base/text.h"
#include "desktop/storage/atomic.h"
#include "desktop/windows/opened.h"
#include "desktop/workspace/kinds.h"
#include "desktop/workspace/write.h"

namespace lunso::workspace {
namespace {

// The names of a folder's entries in the order the folder read gives them ("." and ".."
// left out). Entries are gathered first so that a deep copy keeps one descriptor open at a time.
// `whole`, when given, tells whether the read reached the end without an error. None (errno
// set) when the folder cannot be read at all.
std::optional<std::vector<std::string>> entry_names(int dir_fd, bool* whole = nullptr) {
  const int own = ::dup(dir_fd);
  if (own < 0) return std::nullopt;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    errno = err;
    return std::nullopt;
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (whole != nullptr) *whole = err == 0;
  return names;
}

void remove_in(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent_fd, name.c_str(), 0);
    return;
  }
  {
    UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    if (auto names = entry_names(dir.get())) {
      for (const std::string& child : *names) remove_in(dir.get(), child);
    }
  }
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

} // namespace

// ---- Drops ------------------------------------------------------------------------------------

void Drops::replace(std::vector<std::string> paths) {
  std::lock_guard lock(m_mutex);
  m_paths = std::move(paths);
}

std::vector<std::string> Drops::take() {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  out.swap(m_paths);
  return out;
}

std::vector<std::string> Drops::copy() const {
  std::lock_guard lock(m_mutex);
  return m_paths;
}

std::vector<std::string> select_dropped(const std::vector<std::string>& dropped,
                                        const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (const std::string& path : requested) {
    auto found = std::find_if(dropped.begin(), dropped.end(),
                              [&](const std::string& d) { return base::same_components(path, d); });
    if (found != dropped.end()) out.push_back(*found);
  }
  return out;
}

// ---- File helpers -----------------------------------------------------------------------------

std::optional<std::string> utf8_name(std::string_view path) {
  auto name = base::file_name(path);
  if (!name || !base::is_valid_utf8(*name)) return std::nullopt;
  return name;
}

std::string lossy_name(std::string_view path) {
  auto name = base::file_name(path);
  return name ? base::lossy_utf8(*name) : std::string();
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  if (n == 0) return std::string(name);
  base::NameParts parts = base::split_name(name);
  if (parts.extension && !base::is_valid_utf8(*parts.extension)) parts = {std::string(name), std::nullopt};
  std::string out = parts.stem + " (" + std::to_string(n) + ")";
  if (parts.extension) out += "." + *parts.extension;
  return out;
}

std::expected<std::string, int> walk_free_name(int dir_fd, std::string_view name,
                                               const std::function<int(const std::string&)>& attempt) {
  if (base::has_nul(name) || name.empty()) return std::unexpected(EINVAL);
  int collisions = 0;
  for (std::uint64_t n = 0;; ++n) {
    std::string candidate = numbered_name(name, n);
    if (exists_at(dir_fd, candidate)) continue;
    const int err = attempt(candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return std::unexpected(err);
    if (++collisions >= kCreateAttempts) return std::unexpected(EEXIST);
  }
}

std::expected<std::string, int> write_new_file(int dir_fd, std::string_view name, mode_t mode, Naming naming,
                                               const std::function<std::expected<void, int>(int fd)>& fill) {
  auto temp = atomic::TempFile::create(dir_fd, name, mode);
  if (!temp) return std::unexpected(temp.error());
  if (auto filled = fill(temp->fd()); !filled) return std::unexpected(filled.error());
  if (auto flushed = temp->flush(); !flushed) return std::unexpected(flushed.error());
  if (naming != Naming::Free) {
    const auto how = naming == Naming::Replace ? atomic::TempFile::Replace::Any : atomic::TempFile::Replace::Never;
    if (auto renamed = temp->rename_to(name, how); !renamed) return std::unexpected(renamed.error());
    return std::string(name);
  }
  return walk_free_name(dir_fd, name, [&](const std::string& candidate) {
    auto renamed = temp->rename_to(candidate, atomic::TempFile::Replace::Never);
    return renamed ? 0 : renamed.error();
  });
}

std::expected<std::string, int> create_free_folder(int dir_fd, std::string_view name, mode_t mode) {
  return walk_free_name(dir_fd, name, [&](const std::string& candidate) {
    return ::mkdirat(dir_fd, candidate.c_str(), mode) == 0 ? 0 : errno;
  });
}

std::expected<std::uint64_t, int> copy_stream(int in, int out, std::uint64_t max,
                                              const std::function<void(std::uint64_t)>& on_chunk) {
  std::vector<unsigned char> buffer(kCopyBuffer, 0);
  std::uint64_t copied = 0;
  while (copied < max) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), max - copied));
    const ssize_t got = ::read(in, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t n = ::write(out, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      written += static_cast<std::size_t>(n);
    }
    copied += static_cast<std::uint64_t>(got);
    if (on_chunk) on_chunk(static_cast<std::uint64_t>(got));
  }
  return copied;
}

int open_source(const std::string& path) { return open_source_at(AT_FDCWD, path); }

int open_source_at(int dir_fd, const std::string& name) {
  if (base::has_nul(name)) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused just below.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

void remove_tree(const std::string& path) {
  if (base::has_nul(path)) return;
  auto parent = base::parent_path(path);
  auto name = base::file_name(path);
  if (!parent || !name) return;
  UniqueFd dir(::open(parent->empty() ? "." : parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  remove_in(dir.get(), *name);
}

// ---- Importing --------------------------------------------------------------------------------

base::Json to_json(const ImportReport& report) {
  base::Json out = base::Json::object();
  out["copied"] = report.copied;
  out["skipped"] = report.skipped;
  return out;
}

namespace {

// Whether an entry that could not be examined or opened is named in the report: one that is gone
// lost nothing, anything else (no permission, a failing disk) is a file the user did not get.
bool unread_is_reported(int err) { return err != ENOENT; }

// The item `name` of the open source folder `from`, copied into the open folder `into`.
void copy_entry(int from, const std::string& name, int into, bool everything, std::vector<std::string>& copied,
                std::vector<std::string>& skipped) {
  if (name.empty() || name.front() == '.' || !base::is_valid_utf8(name)) return;  // left out silently
  struct stat st {};
  if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (unread_is_reported(errno)) skipped.push_back(name);
    return;
  }

  if (S_ISDIR(st.st_mode)) {
    // Read before anything is made: a folder that cannot be listed is reported, not copied empty.
    UniqueFd folder(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool whole = false;
    auto names = folder ? entry_names(folder.get(), &whole) : std::nullopt;
    if (!names) {
      if (unread_is_reported(errno)) skipped.push_back(name);
      return;
    }
    auto made = create_free_folder(into, name, 0777);
    if (!made) {
      skipped.push_back(name);
      return;
    }
    (void)atomic::sync_folder(into);  // the new folder's name lasts with what lands in it
    copied.push_back(name);
    UniqueFd inner(::openat(into, made->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) {
      skipped.push_back(name);
      return;
    }
    std::vector<std::string> nested;  // nested items never appear in the caller's copied list
    for (const std::string& entry : *names) copy_entry(folder.get(), entry, inner.get(), everything, nested, skipped);
    // A listing cut short by an error: entries may be missing that cannot be named.
    if (!whole) skipped.push_back(name);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    skipped.push_back(name);
    return;
  }
  if (!everything && !importable(name)) {
    skipped.push_back(name);
    return;
  }
  // Only a regular file can be copied; the source is opened before anything is created, so an
  // unreadable file leaves nothing behind.
  UniqueFd in(S_ISREG(st.st_mode) ? open_source_at(from, name) : -1);
  struct stat own {};
  if (!in || ::fstat(in.get(), &own) != 0) {
    skipped.push_back(name);
    return;
  }
  const mode_t permissions = own.st_mode & 0777;
  auto made = write_new_file(into, name, permissions, Naming::Free, [&](int out) -> std::expected<void, int> {
    auto done = copy_stream(in.get(), out, std::numeric_limits<std::uint64_t>::max());
    if (!done) return std::unexpected(done.error());
    // The creation mask may have taken bits away; the copy has exactly the source's.
    if (::fchmod(out, permissions) != 0) return std::unexpected(errno);
    return {};
  });
  if (!made) {
    skipped.push_back(name);
    return;
  }
  copied.push_back(std::move(*made));
}

} // namespace

void copy_in(const std::string& source, int target_fd, bool everything, std::vector<std::string>& copied,
             std::vector<std::string>& skipped) {
  auto name = utf8_name(source);
  auto parent = base::parent_path(source);
  if (!name || !parent || base::has_nul(source)) return;
  UniqueFd from(::open(parent->empty() ? "." : parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!from) {
    // The folder that holds it cannot be reached: it is named like any item that cannot be read.
    if (name->front() != '.' && unread_is_reported(errno)) skipped.push_back(*name);
    return;
  }
  copy_entry(from.get(), *name, target_fd, everything, copied, skipped);
}

ImportReport copy_all(const OpenFolder& target, const std::vector<std::string>& sources, bool everything) {
  ImportReport report;
  for (const std::string& source : sources) {
    auto canonical = base::canonicalize(source);
    if (canonical && base::path_lies_in(target.path, *canonical)) {
      // The target is the source or lies inside it: a folder is never copied into itself.
      report.skipped.push_back(utf8_name(source).value_or(""));
      continue;
    }
    copy_in(source, target.fd.get(), everything, report.copied, report.skipped);
  }
  return report;
}

Result<ImportReport> import_paths(std::string_view root, std::string_view dir, const std::vector<std::string>& sources) {
  if (in_conversations(dir)) return fail("conversations");
  auto folder = open_folder(root, dir, "notFound");
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (resolves_into_conversations(root, folder->path)) return fail("conversations");
  return copy_all(*folder, sources, false);
}

Result<ImportReport> import_dropped(vault::VaultState& vault, Drops& drops, std::string_view dir,
                                    const std::vector<std::string>& paths) {
  const std::vector<std::string> selected = select_dropped(drops.take(), paths);
  if (selected.empty()) return fail("nothingDropped");
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return import_paths(*root, dir, selected);
}

Result<ImportReport> paste_workspace_files(vault::VaultState& vault, ClipboardFiles& clipboard, std::string_view dir) {
  const std::vector<std::string> files = clipboard.clipboard_files();
  if (files.empty()) return fail("nothingCopied");
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return import_paths(*root, dir, files);
}

Result<std::string> add_opened_to_workspace(vault::VaultState& vault, const opened::Opened* opened,
                                            std::string_view key) {
  std::optional<std::string> path = opened ? opened->path_of(key) : std::nullopt;
  if (!path) return fail("notOpened");
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folder = open_folder(*root, "", "notFound");
  if (!folder) return std::unexpected(std::move(folder.error()));
  ImportReport report = copy_all(*folder, {*path}, true);
  if (report.copied.empty()) return fail("notCopied");
  return std::move(report.copied.front());
}

} // namespace lunso::workspace
