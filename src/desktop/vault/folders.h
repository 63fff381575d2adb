#pragma once
// The vault's folders shown with the desktop's own tools. The registry lock is held only while
// the path is chosen and copied, never while the opener runs.
#include <expected>
#include <string>
#include <string_view>

#include "desktop/vault/desktop.h"
#include "desktop/vault/vault_state.h"

namespace lunso::vault {

// Opens "workspace", "sources" or "wiki" with the desktop's default handler. Errors:
// "noWorkspace", "unknown vault folder: {which}", or the opener's text.
std::expected<void, std::string> open_vault_folder(VaultState& state, std::string_view which, Desktop& desktop);

// Reveals <vault folder>/"Lunso Archive"/<name> in the file manager. Errors: "badName",
// "notFound", or the opener's text.
std::expected<void, std::string> reveal_kept_copy(VaultState& state, std::string_view name, Desktop& desktop);

} // namespace lunso::vault
