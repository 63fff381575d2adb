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
#include "desktop/vault/state.h"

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
};

// Every step of the start-up but the registration; the registry to register, or the error
// that stops the start.
std::expected<std::shared_ptr<VaultState>, std::string> start_registry(const InitParams& params);

// start_registry, then registers the VaultState with the application. Runs once, on the main
// thread, before any command.
std::expected<void, std::string> init(shell::AppHandle& app, const InitParams& params);

// Moves a folder tree: a rename when possible, else a copy followed by removing the source.
// A missing source is no error. An existing target must be an empty folder; a target inside
// the source (links followed) is EINVAL before anything is written. Once the copy is
// complete the move succeeds; a source that cannot be removed then stays (a warning is logged).
std::expected<void, int> move_dir(std::string_view from, std::string_view to);

// Copies a folder tree. Links to files are copied as the files' content; a link to a folder, a
// device, a socket or a pipe fails the copy. What was copied before a failure stays. A target
// inside the source (links followed) is EINVAL before anything is written.
std::expected<void, int> copy_dir_all(std::string_view from, std::string_view to);

using MoveDir = std::function<std::expected<void, int>(const std::string& from, const std::string& to)>;

// Carries out the recorded move of `config` (the old roots in pending_move_from, the new ones
// in the roots), falling back to the old roots when it cannot be done, and clears the record.
void apply_pending_move(VaultConfig& config, const MoveDir& move = {});

// The recent list seeded from the sources root's sub-folders (the open workspace first).
std::vector<std::string> adopt_sources_folders(const VaultConfig& config);

// Drops the recent entries that are not existing folders.
void forget_missing_workspaces(VaultConfig& config);

} // namespace lunso::vault
