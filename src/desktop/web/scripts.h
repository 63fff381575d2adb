#pragma once
// The page scripts of the web tabs: the ask button, the right-click menu, the report of presses
// and the bookmarks, built into the program as text. Their labels and the tab's nonce are filled
// in, they are joined into one bundle, and the bundle is added to the tab as one user script in
// the program's own script world, at the start of every top-level document.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/web/tabs.h"

namespace lunso::web {

// The program's own script world: the page shares its document, not its globals.
inline constexpr std::string_view kWorld = "lunso";
// The saver's world, of its own: nothing the page or the injected scripts define is found there.
inline constexpr std::string_view kSaverWorld = "lunso-save";
inline constexpr std::chrono::milliseconds kScriptsLimit = std::chrono::seconds(10);

// The scripts as built in, placeholders unfilled.
std::string_view ask_script();
std::string_view menu_script_text();
std::string_view focus_script();
std::string_view bookmark_script();
// The two expressions that save a page, both run in the saver's world: the preparation, told
// whether the tab shows a PDF, and the inliner. A text too long to answer at once is parked in
// that world under `park` (see `parked_slice`).
std::string save_script(bool pdf, std::string_view park);
std::string inline_script(std::string_view park);
// Characters of a parked text answered at once: the main thread receives every answer whole.
inline constexpr std::size_t kParkedSlice = std::size_t(1) << 20;
// The expression that answers [end, text]: the parked text from `from` on, at most
// `kParkedSlice` characters, never ending inside a surrogate pair.
std::string parked_slice(std::string_view park, std::size_t from);
// The expression that lets go of a parked text.
std::string parked_drop(std::string_view park);

// A text as a JSON string literal, to stand in a script as a string expression.
std::string quoted(std::string_view text);

using Fills = std::vector<std::pair<std::string_view, std::string>>;

// `text` with every placeholder of `values` replaced in one pass over `text`: what is put in is
// never read again for placeholders.
std::string fill_in(std::string_view text, const Fills& values);

// The menu script with its three labels (absent ones as the empty text) and the tab's nonce.
std::string menu_script(std::string_view ask, std::string_view copy, std::string_view bookmark, std::string_view nonce);

// The bundle for a tab: ask, bookmark, menu and focus scripts as the labels call for them,
// joined by ";\n"; nothing when none is included. `watches_focus`: the platform reports the
// focus of child web views itself.
std::optional<std::string> page_scripts(const Labels& labels, bool watches_focus, std::string_view nonce);

// Adds the bundle to the tab's web view, waiting on the blocking pool at most 10 seconds.
std::expected<void, std::string> web_add_scripts(TabHost& host, std::string_view label, const std::string& bundle);

} // namespace lunso::web
