/*
 * Sorts a tab's new-window requests into signals from its own scripts and ordinary web addresses.
 * on_new_window tries the focus, bookmark and ask prefixes in turn, and a usable match becomes an
 * event for the hosting window. Of what remains, an address is reported only when is_web accepts
 * it and it comes with a fresh user gesture. The nonce in the prefix ties an address to one tab,
 * so the prefix functions must build exactly what the page scripts write.
 */
#include "desktop/web/channel.h"

#include "base/log.h"
#include "base/text.h"
#include "desktop/web/bookmarks.h"
#include "desktop/workspace/resolve.h"

namespace lunso::web {

namespace {

constexpr std::size_t kMaxPassage = 4000;

std::string prefix(std::string_view host, std::string_view nonce) {
  return "https://" + std::string(host) + "/" + std::string(nonce) + "/";
}

// The host of an address as written, lower-cased, without user name or port; empty when the
// address has no authority.
std::string host_of(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own and is kept whole, with any port after it.
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  return base::ascii_lower(rest);
}

bool is_reserved_host(std::string_view host) {
  // A trailing dot names the same host.
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == kAskHost || host == kBookmarkHost || host == kFocusHost;
}

} // namespace

std::string focus_prefix(std::string_view nonce) { return prefix(kFocusHost, nonce); }
std::string ask_prefix(std::string_view nonce) { return prefix(kAskHost, nonce); }
std::string bookmark_prefix(std::string_view nonce) { return prefix(kBookmarkHost, nonce) + "#"; }

std::optional<std::string> asked(std::string_view url, std::string_view nonce) {
  if (!url.starts_with(ask_prefix(nonce))) return std::nullopt;
  std::size_t hash = url.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1);
  // Decoding comes before the cut, so the limit counts decoded characters and no escape is split.
  std::string decoded = workspace::percent_decode(fragment);
  std::string_view passage = base::trim(base::take_chars(decoded, kMaxPassage));
  if (passage.empty()) return std::nullopt;
  return std::string(passage);
}

void on_new_window(TabHost& host, TabInfo& tab, const shell::NewWindowRequest& request) {
  std::string_view url = request.url;
  if (url.starts_with(focus_prefix(tab.nonce))) {
    host.emit_to(tab.window, kPageEvent, focus_event(tab.id));
    return;
  }
  if (url.starts_with(bookmark_prefix(tab.nonce))) {
    // Never reported as a new window; one that carries no usable place is dropped silently.
    std::optional<std::string> page;
    // If the host cannot tell the page's address, page stays empty and bookmark_from refuses the
    // place.
    if (auto shown = host.url(tab.label)) page = std::move(*shown);
    if (auto spot = bookmark_from(tab.bookmark_given, page, tab.nonce, url)) {
      host.focus_app_page(tab.window);
      host.emit_to(tab.window, kBookmarkEvent, bookmark_event(tab.id, *spot));
    }
    return;
  }
  if (auto passage = asked(url, tab.nonce)) {
    host.focus_app_page(tab.window);
    host.emit_to(tab.window, kPageEvent, ask_event(tab.id, *passage));
    return;
  }
  // A reserved address without this tab's nonce came from the page itself, not from our scripts.
  if (is_reserved_host(host_of(url)) && !url.starts_with(ask_prefix(tab.nonce))) return;
  if (!is_web(url)) return;
  if (!request.gesture || request.gesture == tab.reported_gesture) {
    base::log::info("[web] tab " + tab.id + (request.gesture ? ": a further new window of one gesture" : ": a new window no user asked for") +
                    " is dropped: " + std::string(url));
    return;
  }
  // Remembered per tab, so a second address from the same gesture meets the test above and is
  // dropped.
  tab.reported_gesture = request.gesture;
  host.emit_to(tab.window, kPageEvent, new_window_event(tab.id, url));
}

} // namespace lunso::web
