#pragma once
// Start-up of the vault registry: read (or default) the settings, carry out a recorded vault
// move, repair the settings, write them back, create the roots, let the interface's file
// access reach them, and register the shared VaultState.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/vault/config.h"
#include "desktop/vault/move.h"
#include "desktop/vault/vault_state.h"

namespace lunso::shell {
class AppHandle;
}

namespace lunso::vault {

// Allows a folder and everything below it in the interface's file-access scope.
using AllowFolder = std::function<std::expected<void, std::string>(const std::string& folder)>;

struct InitParams {
  // The application data folder, or the shell's error when it cannot name one.
  std::expected<std::string, std::string> app_data_dir;
  // Where the default vault goes (system_user_folders() in the application).
  UserFolders user_folders;
  AllowFolder allow_folder;
  // Called before each change on disk of a recorded vault move (tests stop the start there).
  MoveHook move_hook;
};

// Every step of the start-up but the registration; the registry to register, or the error
// that stops the start.
std::expected<std::shared_ptr<VaultState>, std::string> start_registry(const InitParams& params);

// start_registry, then registers the VaultState with the application. Runs once, on the main
// thread, before any command.
std::expected<void, std::string> init(shell::AppHandle& app, const InitParams& params);

// The recent list seeded from the sources root's sub-folders (the open workspace first).
std::vector<std::string> adopt_sources_folders(const VaultConfig& config);

// Drops the recent entries that are not existing folders.
void forget_missing_workspaces(VaultConfig& config);

} // namespace lunso::vault
