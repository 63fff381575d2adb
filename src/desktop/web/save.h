#pragma once
// Saving what a web tab shows into the workspace's "Websites" folder: the PDF itself when the
// tab shows one, else the page as one self-contained HTML file in which nothing runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web/tab_host.h"

namespace lunso::vault {
class VaultState;
}

namespace lunso::web {

// The saved file: its workspace-relative path and the bytes written.
struct Saved {
  std::string path;
  std::uint64_t bytes = 0;
};
Json saved_json(const Saved& saved);

// Standard Base64 with its trailing "=" removed; nothing for any other byte (white space, "-",
// "_", an inner "="). Leftover bits at the end are dropped.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

// Saves the tab `id` under a name made from `title`. Call it from a task: both evaluations wait.
std::expected<Saved, std::string> save_page(TabHost* host, vault::VaultState& vault, std::string_view id,
                                            std::string_view title);

} // namespace lunso::web
