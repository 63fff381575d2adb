#pragma once
// Saved pages shown again in web tabs: HTML files of the open workspace, opened at their file
// address through the same tab creation as live pages.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/web/tabs.h"

namespace lunso::vault {
class VaultState;
}

namespace lunso::web {

// Nothing for a path ending in ".html" or ".htm" (any case); "unsupported" for ".mhtml" and
// ".mht", which this platform does not show; "notPage" for anything else.
std::optional<std::string> saved_page_kind(std::string_view path);

// Opens the workspace file `path` in the tab `id` of `window`. The name is judged before the
// disk is looked at; the tab always takes bookmarks and never runs the page's own scripts.
// `host` null: no window can take a tab.
std::expected<void, std::string> open_saved_page(TabHost* host, vault::VaultState& vault, std::string_view window,
                                                 std::string_view id, std::string_view path,
                                                 shell::LogicalRect bounds, Labels labels);

} // namespace lunso::web
