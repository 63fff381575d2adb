/*
 * Turns a workspace path into a file address and hands it to the tab creation in `open`. The
 * checks run in order: file type, workspace file, address, then host. The first failure is
 * returned and no tab is opened.
 */
#include "desktop/web/saved.h"

#include "base/text.h"
#include "desktop/integration/clipboard_lists.h"
#include "desktop/workspace/resolve.h"

namespace lunso::web {

std::optional<std::string> saved_page_kind(std::string_view path) {
  std::string lower = base::to_lower(path);
  if (lower.ends_with(".mhtml") || lower.ends_with(".mht")) return std::string("unsupported");
  if (lower.ends_with(".html") || lower.ends_with(".htm")) return std::nullopt;
  return std::string("notPage");
}

std::expected<void, std::string> open_saved_page(TabHost* host, vault::VaultState& vault, std::string_view window,
                                                 std::string_view id, std::string_view path,
                                                 shell::LogicalRect bounds, Labels labels) {
  if (auto refused = saved_page_kind(path)) return std::unexpected(std::move(*refused));
  auto file = workspace::workspace_file(vault, path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto url = clipboard::file_uri(*file);
  if (!url) return std::unexpected(std::string("notFound"));
  // `page_scripts` tests only whether a label is there, so an empty one still brings in the
  // bookmark script.
  if (!labels.bookmark) labels.bookmark = std::string();
  if (!host) {
    // Without a host, an id that `label` refuses still gets its own error first.
    if (auto tab = label(id); !tab) return std::unexpected(std::move(tab.error()));
    return std::unexpected(std::string("window not found"));
  }
  return open(*host, window, id, *url, bounds, labels, PageScripts::Refuse);
}

} // namespace lunso::web
