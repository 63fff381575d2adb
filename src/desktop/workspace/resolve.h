#pragma once
// Paths inside the open workspace. The interface names entries by "/"-separated UTF-8 texts
// relative to the open workspace, or by the "ext:" key of a file opened with the application;
// these helpers turn such texts into places on disk that are known to lie inside their base
// folder. They keep no state and take the vault lock only to read the open workspace.
//
// Every failure is one short code: "noWorkspace", "outside", "notFound", "conversations" or
// "notOpened". A path holding a NUL byte never reaches a system call: it names nothing
// ("notFound").
#include <dirent.h>

#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/dir.h"
#include "base/fd.h"

namespace lunso::vault {
class VaultState;
}
namespace lunso::opened {
class Opened;
}

namespace lunso::workspace {

template <typename T>
using Result = std::expected<T, std::string>;

// The failure of a Result: its error code.
inline std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// A path text made concrete: the folder it is relative to and the relative text. For an
// ordinary path the folder is the open workspace's folder as configured (not canonical) and
// the text is the path as received; for an "ext:" key, the opened file's folder and name.
struct Placed {
  std::string base;
  std::string rel;
  bool operator==(const Placed&) const = default;
};

// The open workspace's folder (absolute, as configured; the disk is not consulted).
// "noWorkspace" when none is open.
Result<std::string> workspace_root(vault::VaultState& vault);

// True for a text of at least four bytes beginning exactly "ext:".
bool is_ext_key(std::string_view path);

// The placed form of a path text. An "ext:" key is looked up in `opened` ("notOpened" when
// unknown or when there is no registry); any other text is relative to the open workspace
// ("noWorkspace").
Result<Placed> place(vault::VaultState& vault, const opened::Opened* opened, std::string_view path);

// The canonical path of the existing entry `rel` names inside `base`, as the system names the
// entry `open_resolved` opens (its codes): a root or ".." anywhere in `rel` is refused on the
// text alone ("outside"), before the disk is consulted; then "noWorkspace" when `base` cannot be
// opened, "notFound" when the entry cannot, and "outside" when the entry lies elsewhere (a
// symbolic link leading out). The empty text and "." give the base.
Result<std::string> resolve(std::string_view base, std::string_view rel);

// The base folder `base` held as a path (O_PATH), "noWorkspace" when it cannot be. A workspace
// folder is the one recorded when it was opened (`vault::hold_folder`): reached by where it lay
// then, following no link, and refused when another folder, or a link, now stands there. Any
// other base (an opened file's folder) is opened by its text.
Result<base::Fd> open_base(std::string_view base);

// `resolve` decided on what is opened: the entry `rel` names inside `base`, opened with the open(2)
// flags `flags` (O_PATH holds it without reading or writing) by one open below a descriptor of
// `base`, so that an entry on the way swapped for a link since any check cannot lead out. Take
// size, type and times from fstat of the answer. The codes of `resolve`: "outside" for a root or
// ".." in `rel` and for a way that ends outside, "noWorkspace" when `base` cannot be opened
// (`open_base`), "notFound" for any other failure, also of an entry that is there but cannot be
// opened so.
Result<base::Fd> open_resolved(std::string_view base, std::string_view rel, int flags);

// Where the entry open as `fd` lies, canonical: as the system names it, or where it cannot tell
// (no /proc), `rel` inside `base` made canonical (empty when that fails).
std::string canonical_of(int fd, std::string_view base, std::string_view rel);

// A folder held open for making entries in it (with the *at calls), and its canonical path.
struct OpenFolder {
  base::Fd fd;
  std::string path;
};

// The folder `rel` names inside `base`, opened as `open_resolved` opens an entry (its codes);
// `not_folder` when the entry is something else.
Result<OpenFolder> open_folder(std::string_view base, std::string_view rel, std::string_view not_folder);

// Whether anything answers to `name` in the open folder `dir_fd`, links followed.
bool exists_at(int dir_fd, const std::string& name);

// Makes the folder `name` in the open folder `dir_fd` unless something answers to the name there
// (links followed): that one folder, 0777 before the umask. False when making it fails.
bool make_folder_at(int dir_fd, const std::string& name);

// The folder `name` at the top of `root` ("Attachments", "Websites"), made when nothing answers
// to the name there as `make_folder_at` makes it ("notFound" when that fails), then opened as
// `open_folder` opens it: its codes, and "exists" for something that is no folder.
Result<OpenFolder> top_folder(std::string_view root, std::string_view name);

// The path of an existing entry below `base` that may be changed: `base` joined with `rel`
// trimmed of "/" at both ends, NOT made canonical, so a symbolic link is handled as the link
// itself. The codes of `resolve`, then "outside" for the base itself and "conversations" for
// anything under the protected top-level folder.
Result<std::string> own_entry(std::string_view base, std::string_view rel);

// `own_entry`, held as the folder the entry lies in, open, and its name there: a change made in
// that folder stays inside, whatever is swapped on the way meanwhile. "conversations" also when
// the folder opened is the protected folder or lies in it, however it was reached.
struct OwnEntry {
  OpenFolder folder;
  std::string name;
};
Result<OwnEntry> open_own_entry(std::string_view base, std::string_view rel);

// True when the first normal component of `rel` is "conversations", ASCII letters folded.
bool in_conversations(std::string_view rel);

// The type (DT_REG, DT_DIR, ...) of a folder entry that the walks of search and find look at:
// nothing for a hidden name, a name that is not UTF-8 or a type that cannot be read.
std::optional<unsigned char> walked_entry_type(DIR* dir, const dirent* entry);
// The same for an entry `name` listed with the type `listed` in the folder open as `dir_fd`.
std::optional<unsigned char> walked_entry_type(int dir_fd, const char* name, unsigned char listed);

// A folder of a walk (the listings, finding by name) open for listing: `rel` below the walk's
// start folder open as `start_fd` ("" for the start itself), reached without following any link
// on the way or at its end, so that a folder swapped for a link since it was listed yields
// nothing instead of the folder the link leads to. Null when it cannot be opened.
base::DirStream open_walked_folder(int start_fd, const std::string& rel);
// The same folder as a descriptor open for reading its entries; an invalid one when it cannot
// be opened.
base::Fd open_walked_folder_fd(int start_fd, const std::string& rel);

// True when the canonical folder `canonical` is the top-level "conversations" folder of the
// workspace at `root`, or lies in it, however it was reached: through a link to it, or into
// the folder a "conversations" link leads to. For the destinations that passed `in_conversations`.
bool resolves_into_conversations(std::string_view root, std::string_view canonical);

// The canonical path of an existing entry of the open workspace.
Result<std::string> workspace_file(vault::VaultState& vault, std::string_view rel);

// `name` inside the folder text `dir` (trailing "/" of `dir` removed; the name alone for an
// empty folder).
std::string rel_of(std::string_view dir, std::string_view name);

// A percent-encoded header value decoded ("%" and two hex digits give one byte; everything else,
// "+" included, is copied), read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view value);

// True when every byte is a tab or lies in 0x20..0x7E: the only header values that count.
bool is_visible_header(std::string_view value);

// The extension of a path: the text after the last "." of its last normal component (a trailing
// "/" ignored). None without a ".", for a hidden name whose only "." is its first byte, for a
// last ".." and for an extension that is not valid UTF-8; "a." has the empty extension.
std::optional<std::string> extension_of(std::string_view path);

// True when the path's extension, lowercased by the full Unicode rules, is one of `list`.
bool has_ext(std::string_view path, std::span<const std::string_view> list);
bool has_ext(std::string_view path, std::initializer_list<std::string_view> list);

// The text with every leading and trailing "/" removed.
std::string_view trim_slashes(std::string_view text);

// The text with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view text);

} // namespace lunso::workspace
