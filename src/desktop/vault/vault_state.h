#pragma once
// The process-wide vault registry, one object behind one mutex. Every read or change of a
// field holds the lock for the whole operation; a change also saves the settings before the
// lock is released, so the file follows the order of the changes. No dialog or other wait
// happens under the lock.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/vault/config.h"

namespace lunso::vault {

// A workspace folder as it was when it was opened: where it lay, without links, and which folder
// it was. A folder whose parent others may write in can be renamed and replaced (by another
// folder or a link) between two requests; the file commands reach the workspace only as the
// folder recorded here, never again by its name.
struct HeldFolder {
  std::string canonical;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Records the folder `folder` names now, under that text and under its canonical path, in place
// of an earlier record of either; where no folder can be read there, as one that no folder
// answers to. Process-wide, for every thread.
void hold_folder(std::string_view folder);

// The record of `folder` (a text recorded by `hold_folder`, or its canonical path), if any.
std::optional<HeldFolder> held_folder(std::string_view folder);

class VaultState {
 public:
  // The open workspace of `config`, if any, is recorded as opened now (`hold_workspace`).
  VaultState(std::string config_path, VaultConfig config)
      : config_path(std::move(config_path)), config(std::move(config)) {
    hold_workspace();
  }
  VaultState(const VaultState&) = delete;
  VaultState& operator=(const VaultState&) = delete;

  // Holds the registry lock until the returned lock is released.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

  // The fields: read and changed only while the lock is held.
  std::string config_path;                    // the settings file
  VaultConfig config;                         // the current settings
  std::optional<VaultRoots> picked_roots;     // new roots last picked for a vault move
  std::optional<std::string> picked_location; // folder last picked as the place of new workspaces
  std::optional<std::string> picked_folder;   // folder last picked to be opened

  // The operations below take no lock: the caller holds it.

  // The reply record of the current settings.
  VaultStatus status() const;

  // Writes the settings to config_path; the error is the system's text or kInvalidUtf8Path.
  // Changes nothing in memory.
  std::expected<void, std::string> save() const;

  // The folders the user works in, without repeats: the open workspace, then the recent
  // entries, each resolved against the sources root.
  std::vector<std::string> known_workspaces() const;

  // Records the open workspace's folder as it is now (`hold_folder`); every place that opens a
  // workspace calls it.
  void hold_workspace() const;

 private:
  std::mutex m_mutex;
};

} // namespace lunso::vault
