/*
 * Turns a path from a command into an open descriptor below a base folder, reporting failures as
 * short string codes. `place` picks the base, `open_resolved` checks the path's text and opens it
 * beneath the descriptor from `open_base`, and `resolve` and `open_folder` build on that. Code
 * that changes an entry goes through `own_entry` or `open_own_entry`, which also protect the
 * top-level "conversations" folder, the latter by text and then by where the opened parent really
 * lies. Folder walking and small path, header and extension helpers complete it.
 */
#include "desktop/workspace/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/beneath.h"
#include "base/dir.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"

namespace lunso::workspace {
namespace {

using base::PathComponentKind;

} // namespace

Result<std::string> workspace_root(vault::VaultState& vault) {
  // Held until the return, so the test for a workspace and its resolving see the same setting.
  auto lock = vault.lock();
  if (!vault.config.workspace) return fail("noWorkspace");
  return vault.config.resolve(*vault.config.workspace);
}

// The match is case-sensitive, and a bare "ext:" already counts as a key.
bool is_ext_key(std::string_view path) { return path.size() >= 4 && path.starts_with("ext:"); }

// The text is not checked here: a plain path comes back as given, ".." included, so the pair has
// to go through `open_resolved`. A key needs no open workspace, since its own folder becomes the
// base.
Result<Placed> place(vault::VaultState& vault, const opened::Opened* opened, std::string_view path) {
  if (is_ext_key(path)) {
    if (opened == nullptr) return fail("notOpened");
    auto location = opened->locate(path);
    if (!location) return fail("notOpened");
    return Placed{std::move(location->folder), std::move(location->name)};
  }
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return Placed{std::move(*root), std::string(path)};
}

Result<std::string> resolve(std::string_view base, std::string_view rel) {
  // The path is where the entry opened below the base lies: a way that a swapped link led
  // elsewhere while it was followed cannot give a path that was never inside.
  auto fd = open_resolved(base, rel, O_PATH);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string path = canonical_of(fd->get(), base, rel);
  // The entry was opened but no path could be found for it.
  if (path.empty()) return fail("notFound");
  return path;
}

Result<base::Fd> open_base(std::string_view base) {
  if (base::has_nul(base)) return fail("noWorkspace");
  auto held = vault::held_folder(base);
  // A base with no held record is opened by its path as it stands, links followed.
  if (!held) {
    base::Fd root(::open(std::string(base).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail("noWorkspace");
    return root;
  }
  // Its canonical path without following any link, the last component included: a link put
  // where the folder was is never taken for it, nor is a folder that took its name.
  base::Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The empty test must come before `substr(1)`, which throws on an empty view.
  if (!top || held->canonical.empty()) return fail("noWorkspace");
  // The leading slash is dropped because the path is opened relative to "/": "/home/notes" becomes
  // "home/notes".
  auto root = base::open_beneath(top.get(), std::string_view(held->canonical).substr(1), O_PATH | O_DIRECTORY,
                                 base::Resolver::Kernel, base::Links::Refuse);
  struct stat st {};
  // An inode number is unique only within its device, so both must match. They are read from the
  // descriptor that is returned, not from the path again.
  if (!root || ::fstat(root->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != held->device ||
      static_cast<std::uint64_t>(st.st_ino) != held->inode) {
    return fail("noWorkspace");
  }
  return std::move(*root);
}

Result<base::Fd> open_resolved(std::string_view base, std::string_view rel, int flags) {
  // Decided on the text: "a/../a" stays inside, yet is refused like any other way up.
  for (const base::PathComponent& c : base::path_components(rel)) {
    if (c.kind == PathComponentKind::Root || c.kind == PathComponentKind::Parent) return fail("outside");
  }
  auto root = open_base(base);
  if (!root) return std::unexpected(std::move(root.error()));
  auto opened = base::open_beneath(root->get(), rel, flags);
  // EXDEV means the way led out of the base. Other errors, a lack of permission among them, become
  // "notFound", which is why `open_for_text` tries again with O_PATH.
  if (!opened) return fail(opened.error() == EXDEV ? "outside" : "notFound");
  return std::move(*opened);
}

// `not_folder` is the caller's code for an entry that is there but is no folder. Unlike in
// `resolve`, an empty canonical path is not an error here.
Result<OpenFolder> open_folder(std::string_view base, std::string_view rel, std::string_view not_folder) {
  auto fd = open_resolved(base, rel, O_PATH);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(not_folder);
  std::string path = canonical_of(fd->get(), base, rel);
  return OpenFolder{std::move(*fd), std::move(path)};
}

std::string canonical_of(int fd, std::string_view base, std::string_view rel) {
  if (auto path = base::fd_path(fd)) return std::move(*path);
  // A way to name it, not a check: the descriptor was opened below the base.
  return base::canonicalize(base::join_path(base, rel)).value_or(std::string());
}

// Links are followed, so a dangling link counts as absent; `mkdirat` then fails on it and
// `make_folder_at` answers false.
bool exists_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0;
}

// True also when a plain file has the name; `top_folder` finds that out when it opens the entry
// and answers "exists".
bool make_folder_at(int dir_fd, const std::string& name) {
  return exists_at(dir_fd, name) || ::mkdirat(dir_fd, name.c_str(), 0777) == 0;
}

Result<OpenFolder> top_folder(std::string_view root, std::string_view name) {
  // Tested first because a failure of the open below is answered as "notFound", whatever its own
  // code.
  if (base::has_nul(root)) return fail("noWorkspace");
  auto top = open_resolved(root, "", O_PATH);
  if (!top || !make_folder_at(top->get(), std::string(name))) return fail("notFound");
  return open_folder(root, name, "exists");
}

Result<std::string> own_entry(std::string_view base, std::string_view rel) {
  auto resolved = resolve(base, rel);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::string_view trimmed = trim_slashes(rel);
  const auto components = base::path_components(trimmed);
  const bool names_entry = std::any_of(components.begin(), components.end(), [](const base::PathComponent& c) {
    return c.kind == PathComponentKind::Normal;
  });
  // An empty path or "." names the base itself, which is not an entry that may be changed.
  if (!names_entry) return fail("outside");
  if (in_conversations(trimmed)) return fail("conversations");
  // The joined path, not the resolved one: for a link it names the link, not its target.
  return base::join_path(base, trimmed);
}

std::optional<unsigned char> walked_entry_type(DIR* dir, const dirent* entry) {
  return walked_entry_type(::dirfd(dir), entry->d_name, entry->d_type);
}

std::optional<unsigned char> walked_entry_type(int dir_fd, const char* name, unsigned char listed) {
  const std::string_view text(name);
  // The dot test drops "." and ".." along with hidden entries.
  if (text.empty() || text[0] == '.' || !base::is_valid_utf8(text)) return std::nullopt;
  return base::entry_type(dir_fd, name, listed);
}

// Links are refused along the whole way, so a walk cannot leave its start or loop through one. A
// failure gives an empty descriptor without its reason.
base::Fd open_walked_folder_fd(int start_fd, const std::string& rel) {
  auto fd = base::open_beneath(start_fd, rel.c_str(), O_RDONLY | O_DIRECTORY, base::Resolver::Kernel,
                               base::Links::Refuse);
  return fd ? std::move(*fd) : base::Fd();
}

base::DirStream open_walked_folder(int start_fd, const std::string& rel) {
  return base::open_dir(open_walked_folder_fd(start_fd, rel));
}

Result<OwnEntry> open_own_entry(std::string_view base, std::string_view rel) {
  // Used for its checks alone; the answer is the parent folder held open and the name in it.
  auto entry = own_entry(base, rel);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const std::string_view trimmed = trim_slashes(rel);
  auto parent = base::parent_path(trimmed);
  auto name = base::file_name(trimmed);
  if (!parent || !name) return fail("outside");
  auto folder = open_folder(base, *parent, "notFound");
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The text was checked above; this is the folder that is changed, reached perhaps through a
  // link (or one swapped in since) into the protected folder.
  if (resolves_into_conversations(base, folder->path)) return fail("conversations");
  return OwnEntry{std::move(*folder), std::move(*name)};
}

bool in_conversations(std::string_view rel) {
  for (const base::PathComponent& c : base::path_components(rel)) {
    // Skips ".", so "./Conversations/a" is inside, while "notes/conversations" is not: its first
    // normal component is "notes".
    if (c.kind != PathComponentKind::Normal) continue;
    // Only the first normal component counts: deeper folders of that name are ordinary.
    return c.text.size() == 13 && base::ascii_iequals(c.text, "conversations");
  }
  return false;
}

bool resolves_into_conversations(std::string_view root, std::string_view canonical) {
  auto canonical_root = base::canonicalize(root);
  if (!canonical_root) return false;
  if (base::path_lies_in(canonical, *canonical_root)) {
    // The root's component count is the index of the first one below it: "/w" has two, the root
    // and "w", so in "/w/Conversations/a" index 2 is "Conversations". The root itself has nothing
    // at that index, hence the size test.
    const std::size_t skip = base::path_components(*canonical_root).size();
    const auto components = base::path_components(canonical);
    if (components.size() > skip && in_conversations(components[skip].text)) return true;
  }
  // Catches a "conversations" that is itself a link: if it leads to "/data/c", then "/data/c/x" is
  // inside although it lies outside the root.
  auto conversations = base::canonicalize(base::join_path(root, "conversations"));
  return conversations && base::path_lies_in(canonical, *conversations);
}

// Gives "ext:" no special meaning, unlike `place`.
Result<std::string> workspace_file(vault::VaultState& vault, std::string_view rel) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return resolve(*root, rel);
}

std::string rel_of(std::string_view dir, std::string_view name) {
  const std::string_view folder = trim_trailing_slashes(dir);
  // Without this, a name at the top would gain a leading slash and be refused as "outside".
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append("/").append(name);
  return out;
}

// Decoding comes first because one character may span several escapes, as in "%C3%A9"; bytes that
// are not UTF-8 are then replaced, so the result is valid text.
std::string percent_decode(std::string_view value) { return base::lossy_utf8(base::percent_decode(value)); }

// An empty value passes. Bytes from 0x7F up fail, so other text has to arrive percent-encoded.
bool is_visible_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::string> extension_of(std::string_view path) {
  auto ext = base::path_extension(path);
  if (!ext || !base::is_valid_utf8(*ext)) return std::nullopt;
  return ext;
}

bool has_ext(std::string_view path, std::span<const std::string_view> list) {
  auto ext = extension_of(path);
  if (!ext) return false;
  // Only the path's extension is lowered, so an entry of `list` must be lower case to match.
  const std::string lower = base::to_lower(*ext);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

bool has_ext(std::string_view path, std::initializer_list<std::string_view> list) {
  // The span borrows the caller's list, which lives until this call has returned.
  return has_ext(path, std::span<const std::string_view>(list.begin(), list.size()));
}

// The result is a view into `text` and must not outlive it. Inner slashes stay: "//a//b/" gives
// "a//b".
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return trim_trailing_slashes(text);
}

// A lone "/" becomes empty, so `rel_of` treats it as the top folder.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

} // namespace lunso::workspace
