/*
 * Remembers which folders were opened, by canonical path, device and inode, and answers questions
 * about the current settings. hold_folder fills a process-wide table and held_folder reads it,
 * both under the table's own mutex, so neither needs the registry lock. The VaultState methods
 * take no lock themselves and pass stored workspace paths through config.resolve, so
 * hold_workspace records the same text that status reports as the workspace path.
 */
#include "desktop/vault/vault_state.h"

#include <sys/stat.h>

#include <map>

#include "base/paths.h"
#include "desktop/vault/rules.h"

namespace lunso::vault {
namespace {

struct HeldFolders {
  std::mutex mutex;
  std::map<std::string, HeldFolder, std::less<>> by_text;
};

HeldFolders& held_folders() {
  static HeldFolders held;
  return held;
}

} // namespace

void hold_folder(std::string_view folder) {
  // A folder that cannot be read now is recorded as none: no folder ever answers to it.
  HeldFolder record;
  struct stat st {};
  auto canonical = base::canonicalize(folder);
  if (canonical && ::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    record = HeldFolder{std::move(*canonical), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  HeldFolders& held = held_folders();
  std::lock_guard lock(held.mutex);
  // Copied here before the next line moves the record away. The test keeps an unreadable folder,
  // whose canonical path is empty, from being filed under an empty text.
  if (!record.canonical.empty()) held.by_text[record.canonical] = record;
  held.by_text[std::string(folder)] = std::move(record);
}

std::optional<HeldFolder> held_folder(std::string_view folder) {
  HeldFolders& held = held_folders();
  std::lock_guard lock(held.mutex);
  auto it = held.by_text.find(folder);
  if (it == held.by_text.end()) return std::nullopt;
  return it->second;
}

void VaultState::hold_workspace() const {
  if (config.workspace) hold_folder(config.resolve(*config.workspace));
}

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
    // Entries are compared after resolving: an open workspace W with the recent entries W, A and A
    // gives W, A.
    bool seen = false;
    for (const std::string& known : out) seen = seen || same_path(known, path);
    if (!seen) out.push_back(std::move(path));
  }
  return out;
}

} // namespace lunso::vault
