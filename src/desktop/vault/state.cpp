/*
 * Derives the status and the list of known workspaces from the settings and writes them to disk;
 * none of these methods takes the lock, so the caller must hold it.
 */
#include "desktop/vault/state.h"

#include "desktop/vault/rules.h"

namespace lunso::vault {

VaultStatus VaultState::status() const {
  VaultStatus out;
  out.wiki_root = config.wiki_root;
  out.sources_root = config.sources_root;
  if (config.workspace) {
    out.workspace_path = config.resolve(*config.workspace);
    out.workspace = folder_name(*out.workspace_path);
  }
  out.folder = vault_folder(config.wiki_root);
  return out;
}

std::expected<void, std::string> VaultState::save() const { return write_config(config_path, config); }

std::vector<std::string> VaultState::known_workspaces() const {
  std::vector<std::string> out;
  if (config.workspace) out.push_back(config.resolve(*config.workspace));
  for (const std::string& entry : config.recent) {
    std::string path = config.resolve(entry);
    bool seen = false;
    // Compared after resolving, so the open workspace, which open_dir also puts in the recent
    // list, appears once and in first place.
    for (const std::string& known : out) seen = seen || same_path(known, path);
    if (!seen) out.push_back(std::move(path));
  }
  return out;
}

} // namespace lunso::vault
