/*
 * Changes the vault settings held in VaultState: which workspace is open, which ones are recent
 * and where the roots lie. Opening ends in open_dir, whether the folder comes from the recent
 * list, a new name or a dialog. Dialog choices take two steps: a pick function stores the choice
 * in picked_location, picked_folder or picked_roots, and a later call reads it there instead of
 * taking a path from its caller. Settings change in memory first and are then written by save();
 * only relocate_vault puts the old ones back when that fails.
 */
#include "desktop/vault/registry.h"

#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/files.h"
#include "desktop/vault/rules.h"

namespace lunso::vault {
namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

enum class PickInto { Location, Folder };

// The outer result carries a dialog error and the inner optional a cancelled dialog; in both cases
// an earlier pick stays stored.
std::expected<std::optional<std::string>, std::string> pick_into(VaultState& state, Desktop& desktop,
                                                                 PickInto into) {
  std::string start;
  {
    auto lock = state.lock();
    start = state.config.sources_root;
  }
  auto picked = desktop.pick_folder(start);
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::optional<std::string>();
  {
    // The lock was free during the dialog, so another one may have filled the same slot meanwhile;
    // the last to finish wins.
    auto lock = state.lock();
    (into == PickInto::Location ? state.picked_location : state.picked_folder) = **picked;
  }
  return *picked;
}

} // namespace

std::expected<base::Json, std::string> to_json(const RecentWorkspace& entry) {
  // The name is converted lossily, but a path that cannot be given exactly fails the whole entry.
  auto path = path_json(entry.path);
  if (!path) return std::unexpected(path.error());
  base::Json out = base::Json::object();
  out["name"] = base::lossy_utf8(entry.name);
  out["path"] = std::move(*path);
  out["exists"] = entry.exists;
  return out;
}

std::expected<VaultStatus, std::string> open_dir(VaultState& state, std::string_view folder) {
  // Checked before any change, so a refused folder leaves the settings as they were.
  if (auto problem = workspace_problem(folder, state.config.wiki_root)) return std::unexpected(*problem);
  std::string text = base::lossy_utf8(folder);
  auto& recent = state.config.recent;
  // Erasing first moves a known folder to the front instead of listing it twice. With 12 entries,
  // reopening one gives 11 and then 12 again, while a new folder makes 13 and the resize drops the
  // last.
  std::erase_if(recent, [&](const std::string& entry) { return same_path(entry, text); });
  recent.insert(recent.begin(), text);
  if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
  state.config.workspace = std::move(text);
  state.hold_workspace();
  if (auto saved = state.save(); !saved) return std::unexpected(saved.error());
  return state.status();
}

VaultStatus vault_status(VaultState& state) {
  auto lock = state.lock();
  return state.status();
}

std::expected<VaultStatus, std::string> open_workspace(VaultState& state, std::string_view path) {
  auto lock = state.lock();
  for (const std::string& entry : state.config.recent) {
    // Returning at once is required: open_dir erases from and inserts into the list this loop
    // walks, which invalidates the iterators and `entry`. A trailing slash makes no difference, so
    // "/w/notes/" finds "/w/notes".
    if (same_path(entry, path)) return open_dir(state, state.config.resolve(entry));
  }
  // Only a folder the user already worked in is opened by its path.
  return fail("unknown");
}

std::expected<VaultStatus, std::string> create_workspace(VaultState& state, std::string_view name_text,
                                                         CreateIn where) {
  auto name = check_workspace_name(name_text);
  if (!name) return std::unexpected(name.error());
  auto lock = state.lock();
  std::string base_folder;
  if (where == CreateIn::PickedLocation) {
    if (!state.picked_location) return fail("notPicked");
    // The pick is read but not cleared, so further workspaces can be created there without a new
    // dialog.
    base_folder = *state.picked_location;
  } else {
    base_folder = state.config.sources_root;
  }
  const std::string target = base::join_path(base_folder, *name);
  if (base::path_exists(target)) return fail("exists");
  // The folder must exist before open_dir runs, because its check answers "missing" for a path
  // that is no folder.
  if (auto made = base::make_dirs(target); !made) return std::unexpected(base::os_error_text(made.error()));
  return open_dir(state, target);
}

std::expected<void, std::string> forget_workspace(VaultState& state, std::string_view path) {
  auto lock = state.lock();
  // Only the list changes: the folder on disk stays, and so does the open workspace, even when it
  // is the path given.
  std::erase_if(state.config.recent, [&](const std::string& entry) { return same_path(entry, path); });
  return state.save();
}

std::expected<void, std::string> close_workspace(VaultState& state) {
  auto lock = state.lock();
  state.config.workspace.reset();
  return state.save();
}

std::expected<VaultStatus, std::string> open_picked_workspace(VaultState& state) {
  auto lock = state.lock();
  // Emptied before anything can fail, so after a refused folder a repeated call answers
  // "notPicked" until a new pick is made.
  std::optional<std::string> folder = std::exchange(state.picked_folder, std::nullopt);
  if (!folder) return fail("notPicked");
  return open_dir(state, *folder);
}

std::vector<RecentWorkspace> list_recent_workspaces(VaultState& state) {
  auto lock = state.lock();
  std::vector<RecentWorkspace> out;
  for (const std::string& entry : state.config.recent) {
    RecentWorkspace item;
    item.path = state.config.resolve(entry);
    item.name = folder_name(item.path);
    // A folder that has vanished stays in the list and is only marked here.
    item.exists = base::is_dir(item.path);
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> pick_workspace_location(VaultState& state, Desktop& desktop) {
  return pick_into(state, desktop, PickInto::Location);
}

std::expected<std::optional<std::string>, std::string> pick_workspace_folder(VaultState& state, Desktop& desktop) {
  return pick_into(state, desktop, PickInto::Folder);
}

std::expected<std::optional<VaultStatus>, std::string> pick_vault_folder(VaultState& state, Desktop& desktop) {
  VaultRoots roots;
  {
    auto lock = state.lock();
    roots = state.config.roots();
  }
  std::string start = vault_folder(roots.wiki_root);
  if (!base::path_exists(start)) {
    // A vault folder that does not exist yet cannot be shown, so the dialog starts one level up.
    if (auto parent = base::parent_path(start); parent && !parent->empty()) start = *parent;
  }
  auto picked = desktop.pick_folder(start);
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::optional<VaultStatus>();
  const std::string& folder = **picked;
  // Choosing /data/Vault gives /data/Vault/Wiki and /data/Vault/Sources.
  VaultRoots new_roots{base::join_path(folder, "Wiki"), base::join_path(folder, "Sources")};

  auto lock = state.lock();
  // Only this copy gets the new roots; its workspace fields still follow the current settings,
  // which stay unchanged until relocate_vault.
  VaultStatus preview = state.status();
  preview.folder = vault_folder(new_roots.wiki_root);
  preview.wiki_root = new_roots.wiki_root;
  preview.sources_root = new_roots.sources_root;
  state.picked_roots = std::move(new_roots);
  return std::optional<VaultStatus>(std::move(preview));
}

std::expected<void, std::string> relocate_vault(VaultState& state, const std::function<void()>& restart) {
  {
    auto lock = state.lock();
    const VaultRoots old_roots = state.config.roots();
    if (!state.picked_roots) return fail("notPicked");
    // Copied and not taken, so the same pick can be used again after a failed save.
    const VaultRoots new_roots = *state.picked_roots;
    if (auto problem = relocation_problem(old_roots, new_roots)) return std::unexpected(*problem);
    VaultConfig before = state.config;
    state.config.wiki_root = new_roots.wiki_root;
    state.config.sources_root = new_roots.sources_root;
    // No file is moved here; the old roots are saved beside the new ones as the record of where
    // the vault was.
    state.config.pending_move_from = old_roots;
    if (auto saved = state.save(); !saved) {
      // The user was told the move failed: the vault stays where it is, in this session and
      // in what a later save writes.
      state.config = std::move(before);
      return std::unexpected(saved.error());
    }
  }
  if (restart) restart();
  return {};
}

} // namespace lunso::vault
