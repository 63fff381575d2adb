#pragma once
// Operations on one existing entry of the open workspace (or of the wiki): rename, move into
// another folder, move to the desktop trash, show in the file manager, and put a file on the
// clipboard as a copied file. Rename and move never replace an entry: the final rename refuses
// an existing target even when one appears after the checks.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/workspace/resolve.h"

namespace lunso::workspace {

// What these operations need of the desktop. The real one uses GIO's trash, the file manager's
// "show items" call and the clipboard of the desktop-integration module; tests use a fake.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Moves the entry `name` of the folder open as `dir_fd` to the desktop trash, through that
  // descriptor: never by a path, which a swapped folder could lead elsewhere. `path` names the
  // entry in messages. The error is the platform's message text.
  virtual std::expected<void, std::string> trash(int dir_fd, const std::string& name, const std::string& path) = 0;

  // Shows the entry selected in the file manager; the error text is passed on as it is.
  virtual std::expected<void, std::string> reveal(const std::string& path) = 0;

  // Puts the files on the system clipboard as copied files, with `text` (or, without one, the
  // paths joined by line feeds) as the plain-text flavour. Fails with "clipboard".
  virtual std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths,
                                                               const std::optional<std::string>& text) = 0;
};

// "trash" (moved to the desktop trash) or "permanent"; a successful delete here always answers
// "trash".
inline constexpr std::string_view kDeletedTrash = "trash";

// Moves the entry to the trash through `desktop`, then checks that it is gone from its folder:
// the failure is the trash's message or "the file is still there". `path` names it in messages.
std::expected<void, std::string> move_to_trash(Desktop& desktop, const OwnEntry& entry, const std::string& path);

// The line written to standard error when a delete could not move the entry to the trash.
std::string trash_failure_line(std::string_view path, std::string_view reason);

// The commands. Paths are workspace-relative; `reveal_wiki_entry` takes one relative to the wiki
// root and `copy_workspace_file` also an "ext:" key.
Result<std::string> rename_workspace_entry(vault::VaultState& vault, std::string_view path, std::string_view name);
Result<std::string> move_workspace_entry(vault::VaultState& vault, std::string_view path, std::string_view dir);
Result<std::string> delete_workspace_entry(vault::VaultState& vault, Desktop& desktop, std::string_view path);
Result<void> reveal_workspace_entry(vault::VaultState& vault, Desktop& desktop, std::string_view path);
Result<void> reveal_wiki_entry(vault::VaultState& vault, Desktop& desktop, std::string_view path);
Result<void> copy_workspace_file(vault::VaultState& vault, const opened::Opened* opened, Desktop& desktop,
                                 std::string_view path);

} // namespace lunso::workspace
