#pragma once
// Downloads from web tabs. All tabs share one web context, whose notices of a download may
// reach the handlers of other web views; a record of which web view started which download
// lets each tab report only its own to the window that hosts it. Files downloaded this way are
// the only ones the interface may reveal.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/web/tabs.h"

namespace lunso::web {

// A platform web view, compared by identity only.
using ViewId = const void*;

inline constexpr std::size_t kStartedDownloads = 64;

// Registers the tab's web view, replacing any tab with that label or that web view.
void register_download_tab(std::string_view label, ViewId view);
// Notes that `view` started a download of `url`; the oldest of 64 notes goes first.
void download_started(std::string_view url, ViewId view);
// False only when the record says another web view than the tab's started the newest download
// of `url`.
bool download_is_from(std::string_view label, std::string_view url);

// An address in the URL parser's normal form; unchanged when it does not parse.
std::string normal_url(std::string_view url);
// The file's name: the last component of `path`, else the last segment of the address's path
// as written, else "".
std::string download_name(const std::optional<std::string>& path, std::string_view url);
Json download_event(std::string_view id, std::string_view name, const std::optional<std::string>& path, bool ok);

// A tab's download handler: the destination stays as the shell proposes it; a finished download
// of this tab goes to the hosting window. Always lets the download go on.
bool on_download(TabHost& host, const TabInfo& tab, const shell::DownloadEvent& event);

using Reveal = std::function<std::expected<void, std::string>(const std::string&)>;
// Shows a file that a tab downloaded in the file manager; "notDownloaded" for any other.
std::expected<void, std::string> reveal_download(std::string_view path, const Reveal& reveal);

} // namespace lunso::web
