#include "desktop/web/tabs.h"

#include <glib.h>

#include <algorithm>
#include <map>

#include "base/random.h"
#include "base/text.h"
#include "desktop/web/channel.h"
#include "desktop/web/downloads.h"
#include "desktop/web/on_blocking_pool.h"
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

Json load_event(std::string_view id, std::string_view url, bool loading, const std::optional<std::string>& error) {
  Json out = event("load", id);
  out["url"] = url;
  out["loading"] = loading;
  if (error) out["error"] = *error;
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

namespace {

// The loads of the tabs by label, for as long as their handlers keep them.
std::mutex LOADS_LOCK;
std::map<std::string, std::weak_ptr<TabLoads>, std::less<>> LOADS;

void register_loads(const std::string& label, const std::shared_ptr<TabLoads>& loads) {
  std::lock_guard lock(LOADS_LOCK);
  std::erase_if(LOADS, [](const auto& entry) { return entry.second.expired(); });
  LOADS[label] = loads;
}

} // namespace

std::shared_ptr<TabLoads> loads_of(std::string_view label) {
  std::lock_guard lock(LOADS_LOCK);
  auto it = LOADS.find(label);
  return it == LOADS.end() ? nullptr : it->second.lock();
}

std::vector<Json> TabLoads::step(std::string_view id, const LoadStep& step) {
  std::vector<Json> out;
  auto end = [&](const std::optional<std::string>& error) {
    out.push_back(load_event(id, *m_open, false, error));
    m_open.reset();
  };
  {
    std::lock_guard lock(m_mutex);
    switch (step.kind) {
      case LoadStep::Kind::Started:
        ++m_shown.document;
        if (!step.url.empty() && step.url != "about:blank") m_asked = false;
        // The engine's own page for an address that failed is not a load of the page.
        if (!m_error_for.empty() && step.url == m_error_for) {
          m_error_for.clear();
          m_error_loading = true;
          break;
        }
        m_error_for.clear();
        m_error_loading = false;
        if (m_open) end(std::string(kReplacedLoad));
        if (!step.url.empty() && step.url != "about:blank") {
          m_open = step.url;
          out.push_back(load_event(id, step.url, true));
        }
        break;
      case LoadStep::Kind::Committed:
        ++m_shown.document;
        m_shown.failed = m_error_loading;
        // After redirects the load ends where it arrived.
        if (m_open && !step.url.empty() && step.url != "about:blank") m_open = step.url;
        break;
      case LoadStep::Kind::Failed:
        m_asked = false;
        if (m_open) end(step.failure == LoadStep::Failure::Download ? std::nullopt : std::optional(step.error));
        if (step.failure == LoadStep::Failure::Error && !m_error_loading) m_error_for = step.url;
        break;
      case LoadStep::Kind::Finished:
        if (m_open) end(std::nullopt);
        m_error_loading = false;
        break;
      case LoadStep::Kind::Busy:
        m_busy = true;
        break;
      case LoadStep::Kind::Idle:
        m_busy = false;
        break;
    }
    m_shown.loading = m_asked || m_busy;
  }
  m_changed.notify_all();
  return out;
}

void TabLoads::asked() {
  {
    std::lock_guard lock(m_mutex);
    m_asked = true;
    m_shown.loading = true;
  }
  m_changed.notify_all();
}

void TabLoads::refused() {
  {
    std::lock_guard lock(m_mutex);
    m_asked = false;
    m_shown.loading = m_busy;
  }
  m_changed.notify_all();
}

TabLoads::Shown TabLoads::shown() const {
  std::lock_guard lock(m_mutex);
  return m_shown;
}

TabLoads::Shown TabLoads::settled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  m_changed.wait_for(lock, limit, [&] { return !m_shown.loading; });
  return m_shown;
}

void report_load(TabHost& host, const TabInfo& tab, const LoadStep& step) {
  for (const Json& report : tab.loads->step(tab.id, step)) host.emit(kPageEvent, report);
}

std::expected<void, std::string> open(TabHost& host, std::string_view window, std::string_view id,
                                      const std::string& url, shell::LogicalRect bounds, const Labels& labels,
                                      PageScripts scripts) {
  auto tab_label = label(id);
  if (!tab_label) return std::unexpected(std::move(tab_label.error()));
  if (host.exists(*tab_label)) {
    if (auto loads = loads_of(*tab_label)) loads->asked();
    return host.navigate(*tab_label, url);
  }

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
  // What must be in place before the page loads is put there while the tab shows a blank page.
  const bool blank_first = bundle || scripts == PageScripts::Refuse;
  config.url = blank_first ? "about:blank" : url;
  config.bounds = shell::LogicalRect{bounds.x, bounds.y, std::max(bounds.width, 1.0), std::max(bounds.height, 1.0)};
  config.visible = true;
  config.markup_scripts = scripts == PageScripts::Run;
  config.on_navigation = [tab](const std::string& to) {
    bool allowed = allow_navigation(*tab, to);
    if (!allowed) tab->loads->refused();
    return allowed;
  };
  // The shell names a load's start by the navigation it let through; the rest of each load is
  // the engine's own account (`watch_loads`), which follows it.
  config.on_page_load = [tab, held](const shell::PageLoad& load) {
    if (load.kind == shell::PageLoadKind::Started) report_load(*held, *tab, LoadStep(LoadStep::Kind::Started, load.url));
  };
  // A page may set its title in a loop, and the engine reports each: the pages get the latest.
  config.on_title = [tab, held](const std::string& title) {
    held->emit_latest("title " + tab->label, kPageEvent, title_event(tab->id, title));
  };
  config.on_new_window = [tab, held](const shell::NewWindowRequest& request) { on_new_window(*held, *tab, request); };
  config.on_download = [tab, held](const shell::DownloadEvent& event) { return on_download(*held, *tab, event); };
  if (auto added = host.add_tab(window, std::move(config)); !added) return added;
  register_loads(tab->label, tab->loads);
  host.watch_loads(tab->label, [tab, held](const LoadStep& step) { report_load(*held, *tab, step); });
  host.track_downloads(tab->label);
  if (scripts == PageScripts::Refuse) {
    // A saved page shows what it holds, never the user's files: without that wall it is not shown.
    auto guarded = on_blocking_pool<Status>(host, [&host, label = tab->label] {
      return host.refuse_local_files(label, kScriptsLimit);
    });
    if (!guarded || !*guarded) {
      (void)host.close(tab->label);
      return std::unexpected(guarded ? guarded->error() : std::string("timeout"));
    }
  }
  if (!blank_first) return {};

  // Whatever becomes of the scripts, the tab opens; without them it only lacks the controls.
  if (bundle) (void)web_add_scripts(host, tab->label, *bundle);
  tab->loads->asked();
  return host.navigate(tab->label, url);
}

void close_pages_of(TabHost& host, std::string_view window) {
  for (const std::string& view : host.webviews_of(window)) {
    if (view.size() >= kTabPrefix.size() && view.starts_with(kTabPrefix)) (void)host.close(view);
  }
}

} // namespace lunso::web
