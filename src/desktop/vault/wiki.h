#pragma once
// The wiki's page files, <wiki root>/<tree>/<id>.md: batch reads and stamps, the atomic write
// of one page, and the removal of restore temporaries. Each command copies the wiki root under
// the registry lock and works on the copy with no lock held.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/vault/vault_state.h"

namespace lunso::vault {

// [tree, id] of a page, or [tree, name] of a restore temporary.
using PagePair = std::pair<std::string, std::string>;

// A name used as one path component: 1 to 255 bytes, not "." or "..", without "/", ":", "\"
// or NUL. Nothing else is refused or changed.
bool plain_id(std::string_view name);

// A page file's bytes as text: one leading UTF-8 byte-order mark dropped, invalid UTF-8
// replaced, every CR LF made LF.
std::string page_text(std::string_view bytes);

// Per page: its text; "" for a name that is not plain or a missing file; nothing for any
// other failure.
std::vector<std::optional<std::string>> read_pages(std::string_view wiki_root, const std::vector<PagePair>& pages);

// Per page: "<mtime in nanoseconds>:<size>"; "" and nothing as for read_pages.
std::vector<std::optional<std::string>> stat_pages(std::string_view wiki_root, const std::vector<PagePair>& pages);

// Per temporary: whether it is gone afterwards. A name that is not plain, does not end in
// ".restore-tmp" or names a folder is left alone (false).
std::vector<bool> remove_temps(std::string_view wiki_root, const std::vector<PagePair>& temps);

// Writes the page through the atomic write. Errors: "not a page file: {tree}/{id}" and
// "{path}: {error}". No folder is created.
std::expected<void, std::string> write_page(std::string_view wiki_root, std::string_view tree, std::string_view id,
                                            std::string_view text);

// The same over the registry's current wiki root.
std::vector<std::optional<std::string>> read_wiki_pages(VaultState& state, const std::vector<PagePair>& pages);
std::vector<std::optional<std::string>> stat_wiki_pages(VaultState& state, const std::vector<PagePair>& pages);
std::vector<bool> remove_restore_temps(VaultState& state, const std::vector<PagePair>& temps);
std::expected<void, std::string> write_wiki_page(VaultState& state, std::string_view tree, std::string_view id,
                                                 std::string_view text);

} // namespace lunso::vault
