#pragma once
// Saving what a web tab shows into the workspace's "Websites" folder: the PDF itself when the
// tab shows one, else the page as one self-contained HTML file in which nothing runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// An attribute of the saved document's root element, as the inliner read it.
using RootAttribute = std::pair<std::string, std::string>;

// The text of a saved page. The saver writes the document's start itself: the doctype, a
// comment naming `address` and `moment`, the root element with those of `root` whose names are
// plain (none beginning with "on", no namespace declaration), and the head's start with the charset, the content policy
// and the saved-from address as its first children, so that nothing in the page can move the
// policy. `rest` follows (the head's children, its end and the rest of the document as the
// inliner wrote them), then the document's end.
std::string saved_page_text(std::string_view address, std::string_view moment, const std::vector<RootAttribute>& root,
                            std::string_view rest);

// A moment as an ISO 8601 UTC time with milliseconds ("2024-05-01T10:20:30.456Z").
std::string iso_moment(std::chrono::system_clock::time_point when);

// How long a save waits for the tab's load under way to end ("pageLoading" after it).
inline constexpr std::chrono::milliseconds kLoadWait = std::chrono::seconds(30);

// Saves the tab `id` under a name made from `title`. Call it from a task: both evaluations wait.
// The document it saves is the one the tab shows once its load has ended: "pageLoading" when it
// does not end in time, "loadFailed" when the engine's error page stands in for the page, and
// "pageChanged" when another load begins while the page is read.
std::expected<Saved, std::string> save_page(TabHost* host, vault::VaultState& vault, std::string_view id,
                                            std::string_view title, std::chrono::milliseconds load_wait = kLoadWait);

} // namespace lunso::web
