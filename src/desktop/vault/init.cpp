#include "desktop/vault/init.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/dir.h"
#include "base/fd.h"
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

std::expected<void, int> copy_file(const std::string& from, const std::string& to) {
  // O_NONBLOCK: a pipe must fail the copy below, not hang the start-up.
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(err);
  }
  std::vector<char> buf(1 << 20);
  std::expected<void, int> result;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(errno);
      break;
    }
    if (n == 0) break;
    if (auto w = base::write_fully(out, buf.data(), static_cast<std::size_t>(n)); !w) {
      result = w;
      break;
    }
  }
  if (result && ::fchmod(out, st.st_mode & 07777) != 0) result = std::unexpected(errno);
  ::close(out);
  ::close(in);
  return result;
}

// Puts an unusable settings file aside under the first free name "desktop.json.invalid",
// "desktop.json.invalid.1", ..., so that writing the defaults does not destroy it.
std::expected<void, std::string> set_aside(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    std::string aside = path + ".invalid";
    if (i > 0) {  // appended, not `"." + std::string`: a bogus -Wrestrict of GCC 12 (bug 105329)
      aside += '.';
      aside += std::to_string(i);
    }
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL) {
      // The file system cannot refuse to replace: look first.
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), aside.c_str()) == 0) return {};
      err = errno;
    }
    if (err == ENOENT) return {};  // gone meanwhile: nothing left to lose
    if (err != EEXIST) return std::unexpected(base::os_error_text(err));
  }
  return std::unexpected(base::os_error_text(EEXIST));
}

// An absolute text under the old sources root, moved under the new one.
std::string rebase(const std::string& text, const std::string& old_sources, const std::string& new_sources) {
  if (!base::is_absolute_path(text) || !base::path_lies_in(text, old_sources)) return text;
  const auto comps = base::path_components(text);
  const std::size_t skip = base::path_components(old_sources).size();
  std::string rest;
  for (std::size_t i = skip; i < comps.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += comps[i].text;
  }
  return base::lossy_utf8(rest.empty() ? new_sources : base::join_path(new_sources, rest));
}

// Whether `to` is `from` or lies in it once links are followed: a copy there would copy its
// own output until names grow too long.
bool inside_source(const std::string& from, const std::string& to) {
  auto source = base::canonicalize(from);
  return source && base::path_lies_in(base::canonicalize_existing(to), *source);
}

std::expected<void, int> copy_tree(const std::string& from, const std::string& to) {
  if (auto made = base::make_dirs(to); !made) return made;
  DIR* dir = ::opendir(from.c_str());
  if (!dir) return std::unexpected(errno);
  std::expected<void, int> result;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) result = std::unexpected(errno);
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    const auto type = entry_type(dir, ent);
    if (!type) {
      result = std::unexpected(errno != 0 ? errno : EIO);
      break;
    }
    const std::string src = base::join_path(from, name);
    const std::string dst = base::join_path(to, name);
    result = *type == DT_DIR ? copy_tree(src, dst) : copy_file(src, dst);
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

} // namespace

std::expected<void, int> copy_dir_all(std::string_view from_in, std::string_view to_in) {
  if (base::has_nul(from_in) || base::has_nul(to_in)) return std::unexpected(EINVAL);
  const std::string from(from_in);
  const std::string to(to_in);
  // The error a rename into its own sub-folder gives, before anything is written.
  if (inside_source(from, to)) return std::unexpected(EINVAL);
  return copy_tree(from, to);
}

std::expected<void, int> move_dir(std::string_view from_in, std::string_view to_in) {
  if (base::has_nul(from_in) || base::has_nul(to_in)) return std::unexpected(EINVAL);
  const std::string from(from_in);
  const std::string to(to_in);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return {};
  if (inside_source(from, to)) return std::unexpected(EINVAL);
  if (auto parent = base::parent_path(to); parent && !parent->empty()) {
    if (auto made = base::make_dirs(*parent); !made) return made;
  }
  if (::stat(to.c_str(), &st) == 0 && ::rmdir(to.c_str()) != 0) return std::unexpected(errno);
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Another file system, most likely: copy, then remove the source.
  if (auto copied = copy_dir_all(from, to); !copied) return copied;
  // The complete tree is at the target now, so the move has happened: a source that cannot be
  // removed is left as it is rather than answered as a failed move, which would send the
  // settings back to a tree that may already be partly deleted.
  std::error_code ec;
  std::filesystem::remove_all(from, ec);
  if (ec) {
    base::log::warn("vault move: " + quoted_path(from) + " was copied to " + quoted_path(to) +
                    " but could not be removed; what is left of it stays: " + base::os_error_text(ec.value()));
  }
  return {};
}

void apply_pending_move(VaultConfig& config, const MoveDir& move_in) {
  if (!config.pending_move_from) return;
  const MoveDir move = move_in ? move_in : MoveDir([](const std::string& a, const std::string& b) {
    return move_dir(a, b);
  });
  const VaultRoots old_roots = *config.pending_move_from;
  const VaultRoots new_roots = config.roots();
  config.pending_move_from.reset();

  auto stay_at_old = [&] {
    base::log::error("vault move from " + debug_text(old_roots) + " to " + debug_text(new_roots) +
                     " failed; staying at the old location");
    config.wiki_root = old_roots.wiki_root;
    config.sources_root = old_roots.sources_root;
  };

  if (relocation_problem(old_roots, new_roots) || !move(old_roots.wiki_root, new_roots.wiki_root)) {
    stay_at_old();
    return;
  }
  if (move(old_roots.sources_root, new_roots.sources_root)) {
    if (config.workspace) {
      config.workspace = rebase(*config.workspace, old_roots.sources_root, new_roots.sources_root);
    }
    for (std::string& entry : config.recent) entry = rebase(entry, old_roots.sources_root, new_roots.sources_root);
    return;
  }
  if (move(new_roots.wiki_root, old_roots.wiki_root)) {
    stay_at_old();
    return;
  }
  base::log::error("vault move: Sources failed and the wiki could not be moved back; it stays at " +
                   quoted_path(new_roots.wiki_root));
  // The settings name the places where the two folders really are.
  config.wiki_root = new_roots.wiki_root;
  config.sources_root = old_roots.sources_root;
}

std::vector<std::string> adopt_sources_folders(const VaultConfig& config) {
  std::vector<std::string> names;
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
  for (std::string& name : names) keyed.emplace_back(base::to_lower(name), std::move(name));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> recent;
  for (const auto& [key, name] : keyed) recent.push_back(base::lossy_utf8(base::join_path(config.sources_root, name)));
  if (config.workspace) {
    std::erase_if(recent, [&](const std::string& entry) { return same_path(entry, *config.workspace); });
    recent.insert(recent.begin(), *config.workspace);
  }
  if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
  return recent;
}

void forget_missing_workspaces(VaultConfig& config) {
  std::erase_if(config.recent, [&](const std::string& entry) { return !base::is_dir(config.resolve(entry)); });
}

std::expected<std::shared_ptr<VaultState>, std::string> start_registry(const InitParams& params) {
  if (!params.app_data_dir) return std::unexpected(params.app_data_dir.error());
  const std::string& app_data = *params.app_data_dir;
  const std::string config_path = base::join_path(app_data, "desktop.json");

  ConfigRead read = read_config(config_path, default_config(params.user_folders, app_data));
  VaultConfig& config = read.config;

  apply_pending_move(config);
  if (config.workspace) config.workspace = base::lossy_utf8(config.resolve(*config.workspace));
  if (config.recent.empty()) config.recent = adopt_sources_folders(config);
  forget_missing_workspaces(config);
  if (config.workspace && workspace_problem(config.resolve(*config.workspace), config.wiki_root)) {
    config.workspace.reset();
  }

  // The defaults are about to replace a file that could not be used: keep it aside.
  if (read.source == ConfigSource::Unusable) {
    if (auto aside = set_aside(config_path); !aside) return std::unexpected(aside.error());
  }
  if (auto written = write_config(config_path, config); !written) return std::unexpected(written.error());

  auto allow = [&](const std::string& folder) -> std::expected<void, std::string> {
    if (!params.allow_folder) return {};
    return params.allow_folder(folder);
  };
  if (auto made = base::make_dirs(config.wiki_root); !made) return std::unexpected(base::os_error_text(made.error()));
  if (auto allowed = allow(config.wiki_root); !allowed) return std::unexpected(allowed.error());
  if (auto made = base::make_dirs(config.sources_root); !made) return std::unexpected(base::os_error_text(made.error()));
  if (auto allowed = allow(config.sources_root); !allowed) return std::unexpected(allowed.error());
  const std::string archive = base::join_path(vault_folder(config.wiki_root), "Lunso Archive");
  if (auto allowed = allow(archive); !allowed) return std::unexpected(allowed.error());

  return std::make_shared<VaultState>(config_path, std::move(config));
}

std::expected<void, std::string> init(shell::AppHandle& app, const InitParams& params) {
  auto state = start_registry(params);
  if (!state) return std::unexpected(state.error());
  if (!app.state().manage<VaultState>(std::move(*state))) {
    return std::unexpected(std::string("the vault registry is already registered"));
  }
  return {};
}

} // namespace lunso::vault
