#pragma once
// The rules for folders, names and vault moves. None of them changes anything; the answers
// are the short codes the commands pass on.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/vault/config.h"

namespace lunso::vault {

// Whether the folder may be a workspace: nothing, or "missing", "drive", "wiki" or "system".
// `folder` is absolute; `wiki_root` is the current wiki root.
std::optional<std::string> workspace_problem(std::string_view folder, std::string_view wiki_root);

// The system-folder part of workspace_problem for a folder already made canonical: "system"
// for a folder in a system folder (or one named by the environment), else nothing.
std::optional<std::string> system_folder_problem(std::string_view canonical_folder);

// The name to use (the text with White_Space trimmed from both ends), or "empty", "tooLong"
// or "invalid".
std::expected<std::string, std::string> check_workspace_name(std::string_view text);

// The text with every trailing "/" removed.
std::string path_key(std::string_view text);

// Whether two path texts are the same once trailing "/" characters are removed. Nothing is
// canonicalised and the disk is not touched.
bool same_path(std::string_view a, std::string_view b);

// Whether the vault may move from `old_roots` to `new_roots`: nothing, or "same", "nested" or
// "notEmpty". Roots are compared component by component, as given and with their existing part
// resolved (links followed), so that no spelling hides a root inside another.
std::optional<std::string> relocation_problem(const VaultRoots& old_roots, const VaultRoots& new_roots);

// True when nothing can be found at the path, or it is a folder without any entry.
bool is_empty_or_missing(std::string_view path);

} // namespace lunso::vault
