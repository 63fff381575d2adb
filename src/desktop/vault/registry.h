#pragma once
// The registry commands: choosing the open workspace, the folder pickers and the vault move.
// The synchronous ones hold the registry lock for their whole run; the pickers hold it only to
// read their start folder and to store the pick, never while the dialog is open.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/config.h"
#include "desktop/vault/desktop.h"
#include "desktop/vault/vault_state.h"

namespace lunso::vault {

// Recent workspaces kept by the operations that add one.
inline constexpr std::size_t kRecentLimit = 12;

struct RecentWorkspace {
  std::string name;  // folder_name of the resolved path
  std::string path;  // the entry resolved against the sources root
  bool exists = false;
};

// {"name","path","exists"}; kInvalidUtf8Path when the path is not valid UTF-8.
std::expected<base::Json, std::string> to_json(const RecentWorkspace& entry);

// Makes the folder the open workspace and puts it first in the recent list, then saves.
// The caller holds the lock of `state`. Errors: the codes of workspace_problem or the save's
// text (the change then stays in force in memory).
std::expected<VaultStatus, std::string> open_dir(VaultState& state, std::string_view folder);

VaultStatus vault_status(VaultState& state);

// Opens the recent entry that is the same path; "unknown" when there is none.
std::expected<VaultStatus, std::string> open_workspace(VaultState& state, std::string_view path);

enum class CreateIn { SourcesRoot, PickedLocation };

// Creates the named folder in the sources root or the picked location and opens it.
std::expected<VaultStatus, std::string> create_workspace(VaultState& state, std::string_view name, CreateIn where);

std::expected<void, std::string> forget_workspace(VaultState& state, std::string_view path);
std::expected<void, std::string> close_workspace(VaultState& state);

// Takes the picked folder (whatever follows) and opens it; "notPicked" when there is none.
std::expected<VaultStatus, std::string> open_picked_workspace(VaultState& state);

std::vector<RecentWorkspace> list_recent_workspaces(VaultState& state);

// The pickers answer the chosen folder, nothing when cancelled, or the dialog's error text.
std::expected<std::optional<std::string>, std::string> pick_workspace_location(VaultState& state, Desktop& desktop);
std::expected<std::optional<std::string>, std::string> pick_workspace_folder(VaultState& state, Desktop& desktop);

// Remembers the roots implied by a chosen vault folder and previews the status under them.
std::expected<std::optional<VaultStatus>, std::string> pick_vault_folder(VaultState& state, Desktop& desktop);

// Records the move to the picked roots and saves; then, with the lock released, calls
// `restart`. Errors: "notPicked", "same", "nested", "notEmpty" or the save's text (the
// settings in memory are then as they were before the call).
std::expected<void, std::string> relocate_vault(VaultState& state, const std::function<void()>& restart);

} // namespace lunso::vault
