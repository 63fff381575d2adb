#pragma once
// The page channel: a tab's scripts speak to the program by asking for a new window at a
// reserved address, which the tab's new-window decision reads and refuses. The reserved
// addresses lie under the top-level domain "invalid", which never resolves, and carry the tab's
// nonce: "https://" + pseudo-host + "/" + nonce + "/", then "#" and the payload for ask and
// bookmark. The page scripts write the same hosts.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/web/tabs.h"

namespace lunso::web {

inline constexpr std::string_view kAskHost = "ask.lunso.invalid";
inline constexpr std::string_view kBookmarkHost = "bookmark.lunso.invalid";
inline constexpr std::string_view kFocusHost = "focus.lunso.invalid";

// The reserved address prefixes of a tab with `nonce`.
std::string focus_prefix(std::string_view nonce);
std::string ask_prefix(std::string_view nonce);
std::string bookmark_prefix(std::string_view nonce);  // ends in "/#"

// The passage of an ask address of the tab with `nonce`: its fragment percent-decoded, cut to
// 4000 characters and trimmed; nothing when it is no such address or the passage is empty.
std::optional<std::string> asked(std::string_view url, std::string_view nonce);

// The new-window decision of a tab, on the main thread: reports what the request carries to the
// hosting window. No window is ever made, and at most one web address is reported per user
// gesture, so that a page cannot have the interface open tabs by the hundred.
void on_new_window(TabHost& host, TabInfo& tab, const shell::NewWindowRequest& request);

} // namespace lunso::web
