#pragma once
// Web tabs: web pages in child web views laid over an app window's page. The shell's web views,
// found by label, are the only record of which tabs exist; what else a tab needs travels with
// the handlers attached when it is made.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/web/tab_host.h"

namespace lunso::web {

inline constexpr std::string_view kPageEvent = "web-page";
inline constexpr std::string_view kTabPrefix = "web-";

// The interface's texts for the controls the page scripts draw.
struct Labels {
  std::string copy;                     // empty when none was given
  std::optional<std::string> ask;       // present when asking about a selection is offered
  std::optional<std::string> bookmark;  // present for saved pages only
};

// What a tab's handlers keep from its creation; none of it changes while the tab lives.
struct TabInfo {
  std::string id;
  std::string label;
  std::string window;        // the hosting window, where its private events go
  std::string creation_url;  // as the web engine reports it
  bool bookmark_given = false;
  // Carried by every reserved address the tab's scripts open, so that the page's own scripts
  // cannot speak for them.
  std::string nonce;
  // Main thread only: the user gesture whose new window was reported last.
  std::optional<std::uint64_t> reported_gesture;
};

// Whether the scripts of a tab's pages run. Saved pages never run theirs, even if the file was
// edited by hand; the program's own scripts run in every tab.
enum class PageScripts { Run, Refuse };

// "web-" and the id: 1 to 32 ASCII letters or digits, else "badId".
std::expected<std::string, std::string> label(std::string_view id);
// The label of an existing tab: "badId", or "noPage" when no web view bears it.
std::expected<std::string, std::string> webview(const TabHost& host, std::string_view id);

// An http or https address as the URL parser writes it, else "badUrl".
std::expected<std::string, std::string> web_url(std::string_view text);
// True for http, https and blob addresses and for exactly "about:blank" and "about:srcdoc".
bool is_web(std::string_view url);

// The "web-page" payloads: "kind", "id", then the rest.
Json load_event(std::string_view id, std::string_view url, bool loading);
Json title_event(std::string_view id, std::string_view title);
Json new_window_event(std::string_view id, std::string_view url);
Json ask_event(std::string_view id, std::string_view text);
Json focus_event(std::string_view id);

// Opens the tab in `window`, or only navigates it when it exists. `url` is already checked.
std::expected<void, std::string> open(TabHost& host, std::string_view window, std::string_view id,
                                      const std::string& url, shell::LogicalRect bounds, const Labels& labels,
                                      PageScripts scripts = PageScripts::Run);
// Closes every tab of the window; a failure to close one leaves the others going. Main thread.
void close_pages_of(TabHost& host, std::string_view window);

// The handlers of a tab's web view, for its creation values. Besides web addresses, a tab may
// load its creation address and move within that document (another fragment).
bool allow_navigation(const TabInfo& tab, std::string_view url);
void report_load(TabHost& host, const TabInfo& tab, const shell::PageLoad& load);

} // namespace lunso::web
