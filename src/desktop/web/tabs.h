#pragma once
// Web tabs: web pages in child web views laid over an app window's page. The shell's web views,
// found by label, are the only record of which tabs exist; what else a tab needs travels with
// the handlers attached when it is made.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web/tab_host.h"

namespace lunso::web {

inline constexpr std::string_view kPageEvent = "web-page";
inline constexpr std::string_view kTabPrefix = "web-";
// The end of a load that another took the place of before the engine said it ended.
inline constexpr std::string_view kReplacedLoad = "Load request cancelled";

// The interface's texts for the controls the page scripts draw.
struct Labels {
  std::string copy;                     // empty when none was given
  std::optional<std::string> ask;       // present when asking about a selection is offered
  std::optional<std::string> bookmark;  // present for saved pages only
};

// The loads of one tab: what to report of each, and which document the tab shows, for the
// saver. Fed on the main thread, read from any.
class TabLoads {
 public:
  // What the tab shows.
  struct Shown {
    std::uint64_t document = 0;  // changes whenever a load begins or commits
    bool loading = false;        // a load is asked for or under way
    bool failed = false;         // the engine's error page stands in for a page that failed
  };

  // The "load" reports of a step: each load's start, and its end once, for the address it was
  // for, with the engine's message when it failed. Main thread.
  std::vector<Json> step(std::string_view id, const LoadStep& step);
  // A navigation was asked of the engine: a load is under way until it begins (the engine may
  // take its time to say so), fails or is refused.
  void asked();
  void refused();
  Shown shown() const;
  // Waits at most `limit` for the load under way to end; what the tab shows then.
  Shown settled(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  Shown m_shown;
  bool m_asked = false;
  bool m_busy = false;
  // Main thread only.
  std::optional<std::string> m_open;  // the reported load that has not ended, by its address
  std::string m_error_for;            // the address whose error page the engine shows next
  bool m_error_loading = false;       // that page is loading
};

// The loads of the tab bearing `label`, while its handlers live; null for none.
std::shared_ptr<TabLoads> loads_of(std::string_view label);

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
  std::shared_ptr<TabLoads> loads = std::make_shared<TabLoads>();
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
// A load's end that failed carries the engine's message as "error", after the other fields.
Json load_event(std::string_view id, std::string_view url, bool loading,
                const std::optional<std::string>& error = std::nullopt);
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
void report_load(TabHost& host, const TabInfo& tab, const LoadStep& step);

} // namespace lunso::web
