#include "desktop/workspace/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/vault/rules.h"
#include "desktop/vault/vault_state.h"
#include "desktop/workspace/read.h"

namespace lunso::workspace {
namespace {

// An entry of a folder held open, as a path: for the same-file test, which compares canonical
// forms. The test only chooses the answer; every change is made through the folder's descriptor.
std::string path_in(const OpenFolder& folder, std::string_view name) { return base::join_path(folder.path, name); }

// Two paths name the same file when their canonical forms are equal; two paths without one
// count as the same.
bool same_file_or_neither(const std::string& a, const std::string& b) {
  auto ca = base::canonicalize(a);
  auto cb = base::canonicalize(b);
  if (!ca && !cb) return true;
  return ca && cb && *ca == *cb;
}

// One directory entry under both names of the folder: the same name, or another spelling of it
// on a file system that ignores letter case. A link and the file it leads to are the same file
// but two entries; renaming one over the other would lose the file.
bool same_entry(int dir_fd, const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstatat(dir_fd, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(dir_fd, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace

std::expected<void, std::string> move_to_trash(Desktop& desktop, const OwnEntry& entry, const std::string& path) {
  const int dir = entry.folder.fd.get();
  auto trashed = desktop.trash(dir, entry.name, path);
  if (!trashed) return trashed;
  // A trash that reports success yet leaves the entry in place has not deleted anything.
  struct stat st {};
  if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(std::string("the file is still there"));
  }
  return {};
}

std::string trash_failure_line(std::string_view path, std::string_view reason) {
  std::string line = "[workspace] could not move ";
  line.append(path).append(" to the trash: ").append(reason).append("\n");
  return line;
}

Result<std::string> rename_workspace_entry(vault::VaultState& vault, std::string_view path, std::string_view name) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  // The entry's folder is held open from here on: the rename happens in the folder that was
  // checked, whatever its name leads to meanwhile.
  auto entry = open_own_entry(*root, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto accepted = vault::check_workspace_name(name);
  if (!accepted) return std::unexpected(std::move(accepted.error()));

  const int dir = entry->folder.fd.get();
  struct stat own {};
  if (::fstatat(dir, entry->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return fail("notFound");

  // A file keeps its extension when the new name gives none: Plan.md named Ideas is Ideas.md.
  std::string final_name = *accepted;
  if (!S_ISDIR(own.st_mode)) {
    auto old_ext = base::split_name(entry->name).extension;
    if (old_ext && !base::split_name(*accepted).extension) {
      final_name += '.';  // not `"." + std::string`: a bogus -Wrestrict of GCC 12 (bug 105329)
      final_name += base::lossy_utf8(*old_ext);
    }
  }

  const std::string_view trimmed = trim_slashes(path);
  const auto components = base::path_components(trimmed);
  std::string parent;
  if (!components.empty()) parent = std::string(trimmed.substr(0, components.back().text.data() - trimmed.data()));
  for (char& c : parent) {
    if (c == '\\') c = '/';
  }
  std::string new_rel = rel_of(parent, final_name);
  if (in_conversations(new_rel)) return fail("conversations");

  const bool target_exists = exists_at(dir, final_name);
  const bool same =
      target_exists && same_file_or_neither(path_in(entry->folder, final_name), path_in(entry->folder, entry->name));
  if (target_exists && !same) return fail("exists");
  if (same && !same_entry(dir, final_name, entry->name)) return fail("exists");

  // The same file under another spelling (a change of letter case alone) goes through a plain
  // rename; anything else must not replace what may have appeared since the check.
  int err = 0;
  if (same) {
    err = ::renameat(dir, entry->name.c_str(), dir, final_name.c_str()) == 0 ? 0 : errno;
  } else if (auto renamed = base::rename_new_at(dir, entry->name.c_str(), dir, final_name.c_str()); !renamed) {
    err = renamed.error();
  }
  if (err == EEXIST) return fail("exists");
  if (err != 0) return fail("notFound");
  return new_rel;
}

Result<std::string> move_workspace_entry(vault::VaultState& vault, std::string_view path, std::string_view dir) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  // Both folders are held open from here on: the entry leaves the folder that was checked and
  // lands in the destination that was checked.
  auto entry = open_own_entry(*root, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (in_conversations(dir)) return fail("conversations");
  auto dest = open_folder(*root, dir, "notFound");
  if (!dest) return std::unexpected(std::move(dest.error()));
  if (resolves_into_conversations(*root, dest->path)) return fail("conversations");

  // A folder cannot go into itself or one of its descendants.
  const std::string entry_path = path_in(entry->folder, entry->name);
  auto canonical_entry = base::canonicalize(entry_path);
  if (canonical_entry && base::path_lies_in(dest->path, *canonical_entry)) return fail("invalid");

  const std::string name_text = base::lossy_utf8(entry->name);
  std::string new_rel = rel_of(trim_slashes(dir), name_text);
  if (in_conversations(new_rel)) return fail("conversations");

  if (!exists_at(dest->fd.get(), name_text)) {
    auto moved = base::rename_new_at(entry->folder.fd.get(), entry->name.c_str(), dest->fd.get(), name_text.c_str());
    if (!moved) return fail(moved.error() == EEXIST ? "exists" : "notFound");
    return new_rel;
  }
  if (same_file_or_neither(path_in(*dest, name_text), entry_path)) return std::string(trim_slashes(path));
  return fail("exists");
}

Result<std::string> delete_workspace_entry(vault::VaultState& vault, Desktop& desktop, std::string_view path) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  // Trashed from its folder as opened here, whatever the folder's name leads to meanwhile.
  auto entry = open_own_entry(*root, path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  struct stat own {};
  if (::fstatat(entry->folder.fd.get(), entry->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return fail("notFound");
  auto trashed = move_to_trash(desktop, *entry, base::join_path(*root, trim_slashes(path)));
  if (!trashed) {
    write_stderr(trash_failure_line(path, trashed.error()));
    return fail("trashFailed");
  }
  return std::string(kDeletedTrash);
}

Result<void> reveal_workspace_entry(vault::VaultState& vault, Desktop& desktop, std::string_view path) {
  auto canonical = workspace_file(vault, path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return desktop.reveal(*canonical);
}

Result<void> reveal_wiki_entry(vault::VaultState& vault, Desktop& desktop, std::string_view path) {
  std::string wiki_root;
  {
    auto lock = vault.lock();
    wiki_root = vault.config.wiki_root;
  }
  auto canonical = resolve(wiki_root, path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return desktop.reveal(*canonical);
}

Result<void> copy_workspace_file(vault::VaultState& vault, const opened::Opened* opened, Desktop& desktop,
                                 std::string_view path) {
  auto placed = place(vault, opened, path);
  if (!placed) return std::unexpected(std::move(placed.error()));
  // One open gives the path handed over and the text that goes along: both of the file checked.
  auto file = open_for_text(placed->base, placed->rel);
  if (!file) return std::unexpected(std::move(file.error()));
  // A note's text travels along; any other file offers its path as the text.
  std::optional<std::string> text;
  if (auto read = text_of(file->get(), placed->rel)) text = std::move(*read);
  if (!desktop.set_clipboard_files({canonical_of(file->get(), placed->base, placed->rel)}, text)) {
    return fail("clipboard");
  }
  return {};
}

} // namespace lunso::workspace
