#include "desktop/web/tabs.h"

#include <glib.h>

#include <algorithm>

#include "base/random.h"
#include "base/text.h"
#include "desktop/web/channel.h"
#include "desktop/web/downloads.h"
#include "desktop/web/scripts.h"

namespace lunso::web {

namespace {

constexpr std::size_t kMaxId = 32;

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The scheme of an address as written, lower-cased; empty when it has none.
std::string scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return {};
  for (char c : scheme) {
    if (!is_id_char(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return base::ascii_lower(scheme);
}

Json event(std::string_view kind, std::string_view id) {
  Json out = Json::object();
  out["kind"] = kind;
  out["id"] = id;
  return out;
}

} // namespace

std::expected<std::string, std::string> label(std::string_view id) {
  if (id.empty() || id.size() > kMaxId || !std::all_of(id.begin(), id.end(), is_id_char)) {
    return std::unexpected(std::string("badId"));
  }
  return std::string(kTabPrefix) + std::string(id);
}

std::expected<std::string, std::string> webview(const TabHost& host, std::string_view id) {
  auto tab = label(id);
  if (!tab) return tab;
  if (!host.exists(*tab)) return std::unexpected(std::string("noPage"));
  return tab;
}

std::expected<std::string, std::string> web_url(std::string_view text) {
  std::unexpected<std::string> bad(std::string("badUrl"));
  // C strings stop at a NUL: such a text is not the address it seems to be.
  if (text.find('\0') != std::string_view::npos) return bad;
  std::string owned(text);
  GUri* uri = g_uri_parse(owned.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE |
                                                 G_URI_FLAGS_PARSE_RELAXED),
                          nullptr);
  if (!uri) return bad;
  std::string scheme = base::ascii_lower(g_uri_get_scheme(uri));
  const char* host = g_uri_get_host(uri);
  bool has_host = host && *host && std::none_of(host, host + std::char_traits<char>::length(host),
                                                 [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
  std::string written;
  if (char* s = g_uri_to_string(uri)) {
    written = s;
    g_free(s);
  }
  g_uri_unref(uri);
  if ((scheme != "http" && scheme != "https") || !has_host || written.empty()) return bad;
  return written;
}

bool is_web(std::string_view url) {
  std::string scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https" || scheme == "blob") return true;
  return url == "about:blank" || url == "about:srcdoc";
}

Json load_event(std::string_view id, std::string_view url, bool loading) {
  Json out = event("load", id);
  out["url"] = url;
  out["loading"] = loading;
  return out;
}

Json title_event(std::string_view id, std::string_view title) {
  Json out = event("title", id);
  out["title"] = title;
  return out;
}

Json new_window_event(std::string_view id, std::string_view url) {
  Json out = event("newWindow", id);
  out["url"] = url;
  return out;
}

Json ask_event(std::string_view id, std::string_view text) {
  Json out = event("ask", id);
  out["text"] = text;
  return out;
}

Json focus_event(std::string_view id) { return event("focus", id); }

namespace {

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

} // namespace

bool allow_navigation(const TabInfo& tab, std::string_view url) {
  return is_web(url) || without_fragment(url) == without_fragment(tab.creation_url);
}

void report_load(TabHost& host, const TabInfo& tab, const shell::PageLoad& load) {
  if (load.url == "about:blank" || load.url.empty()) return;
  host.emit(kPageEvent, load_event(tab.id, load.url, load.kind == shell::PageLoadKind::Started));
}

std::expected<void, std::string> open(TabHost& host, std::string_view window, std::string_view id,
                                      const std::string& url, shell::LogicalRect bounds, const Labels& labels,
                                      PageScripts scripts) {
  auto tab_label = label(id);
  if (!tab_label) return std::unexpected(std::move(tab_label.error()));
  if (host.exists(*tab_label)) return host.navigate(*tab_label, url);

  auto tab = std::make_shared<TabInfo>();
  tab->id = std::string(id);
  tab->label = *tab_label;
  tab->window = std::string(window);
  tab->creation_url = host.engine_url(url);
  tab->bookmark_given = labels.bookmark.has_value();
  tab->nonce = base::random_token();
  // This platform does not report the focus of child web views: the focus script stands in.
  std::optional<std::string> bundle = page_scripts(labels, false, tab->nonce);

  // The handlers keep the host for the tab's life: the host answers for the shell, not for them.
  std::shared_ptr<TabHost> held = host.shared_from_this();
  shell::ChildWebViewConfig config;
  config.label = tab->label;
  config.url = bundle ? "about:blank" : url;
  config.bounds = shell::LogicalRect{bounds.x, bounds.y, std::max(bounds.width, 1.0), std::max(bounds.height, 1.0)};
  config.visible = true;
  config.markup_scripts = scripts == PageScripts::Run;
  config.on_navigation = [tab](const std::string& to) { return allow_navigation(*tab, to); };
  config.on_page_load = [tab, held](const shell::PageLoad& load) { report_load(*held, *tab, load); };
  // A page may set its title in a loop, and the engine reports each: the pages get the latest.
  config.on_title = [tab, held](const std::string& title) {
    held->emit_latest("title " + tab->label, kPageEvent, title_event(tab->id, title));
  };
  config.on_new_window = [tab, held](const shell::NewWindowRequest& request) { on_new_window(*held, *tab, request); };
  config.on_download = [tab, held](const shell::DownloadEvent& event) { return on_download(*held, *tab, event); };
  if (auto added = host.add_tab(window, std::move(config)); !added) return added;
  host.track_downloads(tab->label);
  if (!bundle) return {};

  // Whatever becomes of the scripts, the tab opens; without them it only lacks the controls.
  (void)web_add_scripts(host, tab->label, *bundle);
  return host.navigate(tab->label, url);
}

void close_pages_of(TabHost& host, std::string_view window) {
  for (const std::string& view : host.webviews_of(window)) {
    if (view.size() >= kTabPrefix.size() && view.starts_with(kTabPrefix)) (void)host.close(view);
  }
}

} // namespace lunso::web
