/*
 * Reads workspace folders through open descriptors and turns their visible entries into listings
 * that can be written as JSON. `Folder` is the one filter that the single-level listing and both
 * walks read through, so they agree on what is visible. The walks keep a queue of folder paths
 * relative to their start and open each one afresh from the start's descriptor, which has to stay
 * open until the walk ends. The workspace commands at the end first ask for the root, then choose
 * the cap and the order and pass error codes on.
 */
#include "desktop/workspace/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <numeric>
#include <tuple>
#include <utility>

#include "base/dir.h"
#include "base/paths.h"
#include "base/text.h"

namespace lunso::workspace {
namespace {

// Other covers links, sockets, devices and the like. The single-level listing shows them as
// non-folders; the walks neither list nor enter them.
enum class Kind { Folder, File, Other };

// One visible entry of a folder being read.
struct Seen {
  // Points into the directory stream's own buffer, so it holds only until the next `next` call on
  // that folder; callers copy the name before reading on.
  const char* name;
  std::size_t length;
  Kind kind;
};

// An open folder, read entry by entry. Only visible entries are handed out: read without an
// error, a UTF-8 name not beginning with ".", and a type that can be read (the entry's own).
class Folder {
 public:
  // The stream may be null when the folder could not be opened. Check `is_open` before calling
  // `next` or `fd`, which both use the stream unchecked.
  explicit Folder(base::DirStream dir) : m_dir(std::move(dir)) {}
  // The folder `rel` of a walk from the folder open as `start_fd`.
  Folder(int start_fd, const std::string& rel) : m_dir(open_walked_folder(start_fd, rel)) {}

  bool is_open() const { return m_dir != nullptr; }
  // Borrowed from the stream and closed with it; the caller must not close it.
  int fd() const { return ::dirfd(m_dir.get()); }

  // The next visible entry; false at the end or at a read error.
  bool next(Seen& seen) {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(m_dir.get());
      if (e == nullptr) return false;
      const char* name = e->d_name;
      // This also drops "." and "..". Without it a walk would queue the folder itself and its
      // parent again and again until a cap stopped it.
      if (name[0] == '.') continue;
      const std::size_t length = std::char_traits<char>::length(name);
      if (!base::is_valid_utf8(std::string_view(name, length))) continue;
      const auto type = base::entry_type(m_dir.get(), e);
      if (!type) continue;
      const Kind kind = *type == DT_DIR ? Kind::Folder : *type == DT_REG ? Kind::File : Kind::Other;
      seen = Seen{name, length, kind};
      return true;
    }
  }

 private:
  base::DirStream m_dir;
};

// `child_path("notes", "a.md")` gives "notes/a.md". At the start of a walk `rel` is empty and the
// name stands alone, since a leading "/" would make the path absolute.
std::string child_path(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out.append(rel).append("/").append(name);
  return out;
}

// A note's name ends in "." followed by "m" and "d", each letter in either ASCII case.
bool is_note_name(std::string_view name) {
  if (name.size() < 3) return false;
  const std::string_view tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

} // namespace

base::Json to_json(const Entry& entry) {
  base::Json out = base::Json::object();
  out["name"] = entry.name;
  out["path"] = entry.path;
  out["isDir"] = entry.is_dir;
  out["modified"] = entry.modified;
  return out;
}

base::Json to_json(const Listing& listing) {
  base::Json entries = base::Json::array();
  for (const Entry& e : listing.entries) entries.push_back(to_json(e));
  base::Json out = base::Json::object();
  out["entries"] = std::move(entries);
  out["more"] = listing.more;
  return out;
}

base::Json to_json(const FileList& list) {
  base::Json files = base::Json::array();
  for (const Entry& e : list.files) files.push_back(to_json(e));
  base::Json out = base::Json::object();
  out["files"] = std::move(files);
  out["truncated"] = list.truncated;
  return out;
}

std::uint64_t modified_ms(const struct stat& st) {
  // A negative time cast to unsigned would become a huge value and sort as the newest; it becomes
  // 0 instead. Otherwise 1,700,000,000 s and 123,456,789 ns give 1,700,000,000,123.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

std::uint64_t modified_ms(int dir_fd, const char* name) {
  struct stat st {};
  // An entry removed between the folder read and this call also ends as 0 and stays in the
  // listing.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return modified_ms(st);
}

Result<Listing> list_dir_capped(std::string_view root, std::string_view folder, std::optional<std::size_t> cap,
                                bool newest_first) {
  // Listed from the folder as opened, which a swap of its name for a link cannot change.
  auto opened = open_resolved(root, folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Folder dir(base::open_dir(std::move(*opened)));
  if (!dir.is_open()) return fail("notFound");

  // With the trailing slashes gone, a folder given as "notes/" yields "notes/a.md" and not
  // "notes//a.md".
  const std::string_view prefix = trim_trailing_slashes(folder);
  std::vector<Entry> entries;
  Seen seen{};
  while (dir.next(seen)) {
    const std::string_view name(seen.name, seen.length);
    Entry entry;
    entry.name = std::string(name);
    entry.path = folder.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    entry.is_dir = seen.kind == Kind::Folder;
    // Looked up by name in the open folder, not by path, so it concerns the folder being read even
    // if that folder is renamed meanwhile.
    entry.modified = modified_ms(dir.fd(), seen.name);
    entries.push_back(std::move(entry));
  }

  if (entries.size() >= 2) {
    // Each key is computed once; the read position makes the order total.
    struct Key {
      // false sorts before true, which puts folders first.
      bool not_folder;
      // Inverting lets one ascending comparison serve both orders: time 9 becomes UINT64_MAX - 9,
      // which is smaller than UINT64_MAX - 5, so 9 comes first. An unreadable time of 0 comes last
      // in its group. By name, all values are 0 and the next field decides.
      std::uint64_t newest;  // inverted time when newest first, else 0
      // Compared byte by byte, which for UTF-8 is the same as code point order.
      std::string lower;
      std::size_t position;
    };
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      keys.push_back(Key{!e.is_dir, newest_first ? UINT64_MAX - e.modified : 0, base::to_lower(e.name), i});
    }
    // Indices are sorted in place of entries, so the entries stay aligned with their keys during
    // the sort. The result names each index once, so each entry is moved out exactly once.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
      const Key& x = keys[a];
      const Key& y = keys[b];
      return std::tie(x.not_folder, x.newest, x.lower, x.position) <
             std::tie(y.not_folder, y.newest, y.lower, y.position);
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
  }

  Listing listing;
  // Cutting comes after sorting, so the entries that drop out are the last in the order; the whole
  // folder is read whatever the cap is. 5,003 entries with a cap of 5,000 leave `more` at 3.
  if (cap && entries.size() > *cap) {
    listing.more = entries.size() - *cap;
    entries.resize(*cap);
  }
  listing.entries = std::move(entries);
  return listing;
}

FileList list_files(int start_fd, std::size_t cap) {
  FileList out;
  std::deque<std::string> queue;  // relative to the start
  // The empty path stands for the start folder itself.
  queue.emplace_back();
  std::size_t folders_read = 0;
  while (!queue.empty()) {
    // Checked only while a folder is still waiting, so a tree of exactly 20,000 folders is
    // complete and not marked truncated.
    if (folders_read == kFileWalkFolders) {
      out.truncated = true;
      return out;
    }
    const std::string rel = std::move(queue.front());
    queue.pop_front();
    Folder dir(start_fd, rel);
    Seen seen{};
    while (dir.is_open() && dir.next(seen)) {
      const std::string_view name(seen.name, seen.length);
      if (seen.kind == Kind::File) {
        // Tested before adding, so truncation is reported only when a further file really exists:
        // with a cap of 2, two files are a full answer, and a third sets the flag. A cap of 0 sets
        // it at the first file.
        if (out.files.size() == cap) {
          out.truncated = true;
          return out;
        }
        out.files.push_back(Entry{std::string(name), child_path(rel, name), false, modified_ms(dir.fd(), seen.name)});
      } else if (seen.kind == Kind::Folder) {
        queue.push_back(child_path(rel, name));
      }
    }
    // Folders that could not be opened count too, so they also use up the limit.
    ++folders_read;
  }
  return out;
}

Result<FileList> list_folder_files(std::string_view root, std::string_view folder, std::size_t cap) {
  auto start = open_resolved(root, folder, O_PATH);
  if (!start) return std::unexpected(std::move(start.error()));
  struct stat st {};
  // O_PATH opens any kind of file without needing read permission on it, so the type has to be
  // checked here before the walk starts.
  if (::fstat(start->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("notFolder");
  FileList list = list_files(start->get(), cap);
  // The caller trims trailing slashes first; the text is used as given. For "notes", the walk's
  // "sub/a.png" becomes "notes/sub/a.png".
  const std::string prefix = std::string(folder) + "/";
  for (Entry& e : list.files) e.path.insert(0, prefix);
  return list;
}

Result<std::vector<std::string>> list_notes(std::string_view root, std::size_t cap,
                                            const std::optional<std::string>& title, bool other_files) {
  auto start = open_resolved(root, "", O_RDONLY | O_DIRECTORY);
  if (!start) return fail("notFound");
  std::vector<std::string> results;
  // The cap is compared for equality after each addition, so a cap of 0 would never be met and has
  // to be answered here.
  if (cap == 0) return results;
  std::deque<std::string> queue;  // relative to the root
  queue.emplace_back();
  std::size_t folders_read = 0;
  while (!queue.empty()) {
    // The result has no truncation mark, so a caller cannot tell a list that stopped here or at
    // the cap from a complete one.
    if (folders_read == kNoteWalkFolders) return results;
    const std::string rel = std::move(queue.front());
    queue.pop_front();
    Folder dir(start->get(), rel);
    Seen seen{};
    while (dir.is_open() && dir.next(seen)) {
      const std::string_view name(seen.name, seen.length);
      // Tested before the name, so a folder called "old.md" is walked and not listed as a note.
      if (seen.kind == Kind::Folder) {
        queue.push_back(child_path(rel, name));
        continue;
      }
      if (seen.kind != Kind::File) continue;
      const bool note = is_note_name(name);
      if (!note && !other_files) continue;
      if (title) {
        // "Plan.md" matches the title "plan", while "Plan.png" matches only "plan.png". The title
        // must already be lowercased by `base::to_lower`, as `find_workspace_notes` does.
        const std::string_view match = note ? name.substr(0, name.size() - 3) : name;
        if (base::to_lower(match) != *title) continue;
      }
      results.push_back(child_path(rel, name));
      if (results.size() == cap) return results;
    }
    ++folders_read;
  }
  return results;
}

Result<std::vector<Entry>> list_workspace(vault::VaultState& vault, std::string_view dir) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  // Without a cap `more` stays 0, so returning the entries alone loses nothing.
  auto listing = list_dir_capped(*root, dir, std::nullopt, false);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::move(listing->entries);
}

Result<Listing> list_tree_folder(vault::VaultState& vault, std::string_view dir, bool by_time) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return list_dir_capped(*root, dir, kTreeCap, by_time);
}

Result<FileList> list_workspace_files(vault::VaultState& vault, std::optional<std::uint64_t> limit,
                                      std::optional<std::string_view> dir) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  // The minimum is taken in 64 bits before the cast, so a large limit cannot wrap where
  // std::size_t is narrower. A limit of 80,000 becomes 50,000; no limit means 5,000.
  const std::size_t cap =
      limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kFileListMax)) : kFileListDefault;
  const std::string_view folder = dir ? trim_trailing_slashes(*dir) : std::string_view();
  if (folder.empty()) {
    auto start = open_resolved(*root, "", O_PATH);
    // A root that cannot be opened gives an empty, untruncated list, whereas a named folder that
    // cannot be opened gives an error.
    return start ? list_files(start->get(), cap) : FileList{};
  }
  return list_folder_files(*root, folder, cap);
}

Result<std::vector<std::string>> list_workspace_notes(vault::VaultState& vault, bool files) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return list_notes(*root, kNoteListCap, std::nullopt, files);
}

Result<std::vector<std::string>> find_workspace_notes(vault::VaultState& vault, std::string_view name, bool files) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return list_notes(*root, kNoteSearchCap, base::to_lower(name), files);
}

} // namespace lunso::workspace
