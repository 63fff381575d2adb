/*
 * Start-up runs as one sequence on a single VaultConfig, which is read, changed in memory by a
 * pending move and the repairs, saved, and finally moved into the shared VaultState. The order
 * protects what is on disk: an unusable settings file is set aside before the save, and a move's
 * journal goes only after it. Folders are created and allowed last, when the roots are settled. A
 * failure in setting aside, saving, creating or allowing ends the start with an error text, while
 * an unsuitable workspace or recent entry is just dropped.
 */
#include "desktop/vault/init.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/files.h"
#include "desktop/vault/registry.h"
#include "desktop/vault/rules.h"
#include "shell/app_handle.h"

namespace lunso::vault {
namespace {

using base::entry_type;

// Puts an unusable settings file aside under the first free name "desktop.json.invalid",
// "desktop.json.invalid.1", ..., so that writing the defaults does not destroy it.
std::expected<void, std::string> set_aside(const std::string& path) {
  // Tries 100 names, from ".invalid" for i = 0 to ".invalid.99" for i = 99. If all are taken, the
  // caller gets the text of EEXIST and the file stays where it is.
  for (int i = 0; i < 100; ++i) {
    std::string aside = path + ".invalid";
    if (i > 0) {  // appended, not `"." + std::string`: a bogus -Wrestrict of GCC 12 (bug 105329)
      aside += '.';
      aside += std::to_string(i);
    }
    // The kernel checks for an existing target and renames in one step, so a file set aside
    // earlier is not overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL) {
      // The file system cannot refuse to replace: look first.
      struct stat st {};
      // lstat does not follow links, so even a dangling link counts as a taken name.
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), aside.c_str()) == 0) return {};
      err = errno;
    }
    if (err == ENOENT) return {};  // gone meanwhile: nothing left to lose
    // EEXIST only means that this name is taken, so the loop goes on to the next number.
    if (err != EEXIST) return std::unexpected(base::os_error_text(err));
  }
  return std::unexpected(base::os_error_text(EEXIST));
}

} // namespace

std::vector<std::string> adopt_sources_folders(const VaultConfig& config) {
  std::vector<std::string> names;
  // opendir stops at the first NUL and would list a shorter path. A root that is refused here or
  // cannot be opened gives no names rather than an error.
  if (!base::has_nul(config.sources_root)) {
    if (DIR* dir = ::opendir(config.sources_root.c_str())) {
      while (const struct dirent* ent = ::readdir(dir)) {
        const std::string_view name(ent->d_name);
        if (name.empty() || name.front() == '.') continue;
        const auto type = entry_type(dir, ent);
        if (!type || *type != DT_DIR) continue;
        if (!base::is_valid_utf8(name)) continue;
        names.emplace_back(name);
      }
      ::closedir(dir);
    }
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is only a cast here: the name is moved from inside emplace_back, after to_lower has
  // built its key.
  for (std::string& name : names) keyed.emplace_back(base::to_lower(name), std::move(name));
  // Sorting by the lower-case key puts "alpha" before "Beta". Names that differ only in case keep
  // the order in which readdir gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> recent;
  for (const auto& [key, name] : keyed) recent.push_back(base::lossy_utf8(base::join_path(config.sources_root, name)));
  if (config.workspace) {
    // An entry for the workspace is taken out before the workspace goes to the front, so it is not
    // listed twice. This happens before the list is cut to kRecentLimit, so the open workspace is
    // not the one cut off.
    std::erase_if(recent, [&](const std::string& entry) { return same_path(entry, *config.workspace); });
    recent.insert(recent.begin(), *config.workspace);
  }
  if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
  return recent;
}

void forget_missing_workspaces(VaultConfig& config) {
  // Only the check uses the resolved path; entries that stay keep their stored text.
  std::erase_if(config.recent, [&](const std::string& entry) { return !base::is_dir(config.resolve(entry)); });
}

std::expected<std::shared_ptr<VaultState>, std::string> start_registry(const InitParams& params) {
  if (!params.app_data_dir) return std::unexpected(params.app_data_dir.error());
  const std::string& app_data = *params.app_data_dir;
  const std::string config_path = base::join_path(app_data, "desktop.json");

  ConfigRead read = read_config(config_path, default_config(params.user_folders, app_data));
  VaultConfig& config = read.config;

  const std::string journal = base::join_path(app_data, kMoveJournalName);
  // This comes before the steps that use the roots, because it can change both roots, the
  // workspace and the recent entries.
  apply_pending_move(config, journal, params.move_hook);
  if (config.workspace) config.workspace = base::lossy_utf8(config.resolve(*config.workspace));
  // Only an empty list is seeded. One that becomes empty in the next step is saved empty and
  // seeded again on the next start.
  if (config.recent.empty()) config.recent = adopt_sources_folders(config);
  forget_missing_workspaces(config);
  if (config.workspace && workspace_problem(config.resolve(*config.workspace), config.wiki_root)) {
    config.workspace.reset();
  }

  // The defaults are about to replace a file that could not be used: keep it aside.
  if (read.source == ConfigSource::Unusable) {
    // Failing here stops the start before write_config can overwrite the only copy of the user's
    // file.
    if (auto aside = set_aside(config_path); !aside) {
      return std::unexpected("cannot keep the unusable settings file " + quoted_path(config_path) + " aside: " +
                             aside.error());
    }
  }
  // Until this succeeds, the file on disk still records a pending move, so an early return here
  // leaves the journal in place for the next start to follow.
  if (auto written = write_config(config_path, config); !written) {
    // A root that cannot be written as text is the settings' fault; anything else is the
    // system's, and the start's report names the file it could not write.
    if (written.error() == kInvalidUtf8Path) return std::unexpected(written.error());
    return std::unexpected("cannot save the settings file " + quoted_path(config_path) + ": " + written.error());
  }
  // The settings name where the vault is now: a move's journal has done its work.
  finish_move(journal);

  auto allow = [&](const std::string& folder) -> std::expected<void, std::string> {
    if (!params.allow_folder) return {};
    return params.allow_folder(folder);
  };
  auto make_root = [](const std::string& root, std::string_view what) -> std::expected<void, std::string> {
    if (auto made = base::make_dirs(root); !made) {
      return std::unexpected("cannot make the " + std::string(what) + " folder " + quoted_path(root) + ": " +
                             base::os_error_text(made.error()));
    }
    return {};
  };
  if (auto made = make_root(config.wiki_root, "wiki"); !made) return std::unexpected(made.error());
  if (auto allowed = allow(config.wiki_root); !allowed) return std::unexpected(allowed.error());
  if (auto made = make_root(config.sources_root, "sources"); !made) return std::unexpected(made.error());
  if (auto allowed = allow(config.sources_root); !allowed) return std::unexpected(allowed.error());
  // The archive folder is allowed but not created here; reveal_kept_copy answers "notFound" for a
  // name in it while it is absent.
  const std::string archive = base::join_path(vault_folder(config.wiki_root), "Lunso Archive");
  if (auto allowed = allow(archive); !allowed) return std::unexpected(allowed.error());

  // config refers into read and is moved from here, so nothing may use it afterwards.
  return std::make_shared<VaultState>(config_path, std::move(config));
}

std::expected<void, std::string> init(shell::AppHandle& app, const InitParams& params) {
  auto state = start_registry(params);
  if (!state) return std::unexpected(state.error());
  // A second registration is noticed only here, after start_registry has already done its work on
  // the disk.
  if (!app.state().manage<VaultState>(std::move(*state))) {
    return std::unexpected(std::string("the vault registry is already registered"));
  }
  return {};
}

} // namespace lunso::vault
