#pragma once
// Listings of the open workspace: one folder level (sorted, for the tree), every file below a
// folder (breadth first, for the flat list) and every note (for the note list and the title
// search). Names beginning with "." and names that are not valid UTF-8 are never shown, symbolic
// links are never followed into another folder, and every walk is bounded by fixed caps. No file
// content is read.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/workspace/resolve.h"

namespace lunso::workspace {

inline constexpr std::size_t kTreeCap = 5000;               // entries of one tree level
inline constexpr std::size_t kFileListDefault = 5000;       // files of a file list without a limit
inline constexpr std::size_t kFileListMax = 50'000;         // the largest limit of a file list
inline constexpr std::size_t kFileWalkFolders = 20'000;     // folders read by one file walk
inline constexpr std::size_t kNoteListCap = 50'000;         // notes of a note list
inline constexpr std::size_t kNoteSearchCap = 5000;         // matches of a title search
inline constexpr std::size_t kNoteWalkFolders = 100'000;    // folders read by one note walk

// One listed file or folder.
struct Entry {
  std::string name;
  std::string path;       // relative to the workspace, "/"-separated
  bool is_dir = false;    // the entry's own type: a link to a folder is not a folder
  std::uint64_t modified = 0;
  bool operator==(const Entry&) const = default;
};

struct Listing {
  std::vector<Entry> entries;
  std::uint64_t more = 0;  // visible entries cut off by the cap
};

struct FileList {
  std::vector<Entry> files;
  bool truncated = false;  // the walk stopped at a cap before it had seen everything
};

// {"name","path","isDir","modified"}; {"entries","more"}; {"files","truncated"}.
base::Json to_json(const Entry& entry);
base::Json to_json(const Listing& listing);
base::Json to_json(const FileList& list);

// The last-modification time in milliseconds since the epoch (seconds times 1000 plus the whole
// milliseconds of the fraction); 0 before the epoch.
std::uint64_t modified_ms(const struct stat& st);

// The time of the entry `name` of the open folder `dir_fd` itself (a link's own time); 0 when it
// cannot be read.
std::uint64_t modified_ms(int dir_fd, const char* name);

// One folder level, sorted: folders first, then (newest first) the larger time first, then the
// name lowercased by the full Unicode rules compared by code point, then the order the folder
// read gave. Cut to `cap` entries; "more" counts the rest. Codes of `resolve`, then "notFound"
// when the folder cannot be opened.
Result<Listing> list_dir_capped(std::string_view root, std::string_view folder, std::optional<std::size_t> cap,
                                bool newest_first);

// Every regular file below the folder open as `start_fd`, breadth first in folder-read order,
// with paths relative to it. Each folder is opened below the start without following a link.
// Stops at `cap` files or after 20,000 folders, marking that as truncated. Never fails: an
// unreadable folder is passed over.
FileList list_files(int start_fd, std::size_t cap);

// `list_files` of the folder `folder` names (links followed for the folder itself), with every
// path prefixed by the folder text. Codes of `resolve`, then "notFolder".
Result<FileList> list_folder_files(std::string_view root, std::string_view folder, std::size_t cap);

// The notes (names ending ".md" in any ASCII case) below the root, breadth first, and the other
// files too when `other_files` is set; with a title, only those whose match name (the note's
// stem, or the whole file name) lowercased equals it. At most `cap` paths and 100,000 folders.
// "notFound" when the root cannot be opened.
Result<std::vector<std::string>> list_notes(std::string_view root, std::size_t cap,
                                            const std::optional<std::string>& title, bool other_files);

// The commands.
Result<std::vector<Entry>> list_workspace(vault::VaultState& vault, std::string_view dir);
Result<Listing> list_tree_folder(vault::VaultState& vault, std::string_view dir, bool by_time);
Result<FileList> list_workspace_files(vault::VaultState& vault, std::optional<std::uint64_t> limit,
                                      std::optional<std::string_view> dir);
Result<std::vector<std::string>> list_workspace_notes(vault::VaultState& vault, bool files);
Result<std::vector<std::string>> find_workspace_notes(vault::VaultState& vault, std::string_view name, bool files);

} // namespace lunso::workspace
