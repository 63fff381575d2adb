/*
 * Both commands turn a short name from the caller into a path and hand it to the Desktop, whose
 * error text comes back unchanged. Each copies what it needs from the settings inside an inner
 * block, so the lock is released at that block's closing brace.
 */
#include "desktop/vault/folders.h"

#include "base/paths.h"
#include "base/text.h"
#include "base/files.h"

namespace lunso::vault {

std::expected<void, std::string> open_vault_folder(VaultState& state, std::string_view which, Desktop& desktop) {
  std::string path;
  {
    auto lock = state.lock();
    if (which == "workspace") {
      if (!state.config.workspace) return std::unexpected(std::string("noWorkspace"));
      path = state.config.resolve(*state.config.workspace);
    } else if (which == "sources") {
      path = state.config.sources_root;
    } else if (which == "wiki") {
      path = state.config.wiki_root;
    } else {
      return std::unexpected("unknown vault folder: " + std::string(which));
    }
  }
  return desktop.open_path(base::lossy_utf8(path));
}

std::expected<void, std::string> reveal_kept_copy(VaultState& state, std::string_view name, Desktop& desktop) {
  std::string wiki_root;
  {
    auto lock = state.lock();
    wiki_root = state.config.wiki_root;
  }
  // The name must be a single path component: "../x" or "a/b" joined below would lead out of the
  // archive folder. A backslash is refused too, although Linux allows it in names.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(std::string("badName"));
  }
  const std::string path = base::join_path(base::join_path(vault_folder(wiki_root), "Lunso Archive"), name);
  // is_dir refuses a NUL byte: no folder can have such a name, and the system call would
  // look at a shorter one.
  if (!base::is_dir(path)) return std::unexpected(std::string("notFound"));
  return desktop.reveal_path(path);
}

} // namespace lunso::vault
