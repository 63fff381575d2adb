/*
 * Follows downloads from start to finish, reports finished ones to the hosting window and limits
 * revealing to paths it has listed. register_download_tab and download_started record which view
 * belongs to which tab and which view began which address; download_is_from joins the two to
 * decide whether an event concerns a given tab. on_download stores the destination at the request
 * and collects it at the end, when the path of a successful download joins the list that
 * reveal_download consults. This state is process-wide, held in memory and guarded by three
 * mutexes.
 */
#include "desktop/web/downloads.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <vector>

#include "base/paths.h"
#include "base/text.h"

namespace lunso::web {

namespace {

struct DownloadOwners {
  std::vector<std::pair<std::string, ViewId>> tabs;
  std::deque<std::pair<std::string, ViewId>> started;  // oldest first
};

struct Downloading {
  std::string label;
  std::string url;
  std::optional<std::string> destination;
};

// Never held together: each guards its own list.
std::mutex OWNERS_LOCK;
std::optional<DownloadOwners> OWNERS;
std::mutex DOWNLOADING_LOCK;
std::vector<Downloading> DOWNLOADING;
std::mutex DOWNLOADED_LOCK;
std::vector<std::string> DOWNLOADED;

// The caller must hold OWNERS_LOCK, both for the creation on first use and for as long as it uses
// the reference.
DownloadOwners& owners() {
  if (!OWNERS) OWNERS.emplace();
  return *OWNERS;
}

// The last segment of the address's path, as written.
std::string last_segment(std::string_view url) {
  std::string text(url);
  if (text.find('\0') != std::string::npos) return {};
  GUri* uri = g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), nullptr);
  if (!uri) return {};
  std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

void register_download_tab(std::string_view label, ViewId view) {
  std::lock_guard lock(OWNERS_LOCK);
  auto& tabs = owners().tabs;
  // A label or a view has at most one entry: with (a, 1) and (b, 2) present, registering (a, 2)
  // leaves only (a, 2).
  std::erase_if(tabs, [&](const auto& t) { return t.first == label || t.second == view; });
  tabs.emplace_back(std::string(label), view);
}

void download_started(std::string_view url, ViewId view) {
  std::string normal = normal_url(url);
  std::lock_guard lock(OWNERS_LOCK);
  auto& started = owners().started;
  // Makes room before adding, so the queue stays within kStartedDownloads and the oldest start is
  // forgotten first.
  if (started.size() >= kStartedDownloads) started.pop_front();
  started.emplace_back(std::move(normal), view);
}

bool download_is_from(std::string_view label, std::string_view url) {
  std::string normal = normal_url(url);
  std::lock_guard lock(OWNERS_LOCK);
  auto& o = owners();
  auto tab = std::find_if(o.tabs.begin(), o.tabs.end(), [&](const auto& t) { return t.first == label; });
  // An unregistered tab cannot be ruled out, so the answer is yes, as it is below for an address
  // with no recorded start.
  if (tab == o.tabs.end()) return true;
  // Newest first: if view 1 and then view 2 started the same address, it counts as view 2's.
  for (auto it = o.started.rbegin(); it != o.started.rend(); ++it) {
    if (it->first == normal) return it->second == tab->second;
  }
  return true;
}

// Recorded and asked addresses both pass through here, so https addresses that differ only in an
// empty path or a single slash compare equal. Text that GLib cannot parse is kept as it is.
std::string normal_url(std::string_view url) {
  std::string text(url);
  if (text.find('\0') != std::string::npos) return text;
  GUri* uri = g_uri_parse(text.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE |
                                                 G_URI_FLAGS_PARSE_RELAXED),
                          nullptr);
  if (!uri) return text;
  std::string written = text;
  if (char* s = g_uri_to_string(uri)) {
    written = s;
    g_free(s);
  }
  g_uri_unref(uri);
  return written;
}

std::string download_name(const std::optional<std::string>& path, std::string_view url) {
  if (path) {
    std::string_view p = *path;
    std::size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // A path such as /tmp/a.pdf gives a.pdf; one that ends in a slash has no last name, so the
    // address supplies it.
    if (!last.empty() && last != "." && last != "..") return base::lossy_utf8(last);
  }
  return last_segment(url);
}

Json download_event(std::string_view id, std::string_view name, const std::optional<std::string>& path, bool ok) {
  Json out = Json::object();
  out["kind"] = "download";
  out["id"] = id;
  out["name"] = name;
  out["path"] = path ? Json(base::lossy_utf8(*path)) : Json(nullptr);
  out["ok"] = ok;
  return out;
}

bool on_download(TabHost& host, const TabInfo& tab, const shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEvent::Kind::Requested) {
    if (download_is_from(tab.label, event.url)) {
      std::lock_guard lock(DOWNLOADING_LOCK);
      DOWNLOADING.push_back(Downloading{tab.label, event.url, event.path});
    }
    return true;
  }
  if (!download_is_from(tab.label, event.url)) return true;
  std::optional<std::string> destination;
  {
    std::lock_guard lock(DOWNLOADING_LOCK);
    // The first match is the oldest request for this address in this tab; erasing just that one
    // leaves a later request for its own finish.
    auto it = std::find_if(DOWNLOADING.begin(), DOWNLOADING.end(),
                           [&](const Downloading& d) { return d.label == tab.label && d.url == event.url; });
    if (it != DOWNLOADING.end()) {
      destination = it->destination;
      DOWNLOADING.erase(it);
    }
  }
  std::optional<std::string> path = event.path ? event.path : destination;
  std::string name = download_name(path, event.url);
  std::optional<std::string> reported;
  if (event.ok && path) {
    // Listed before the event goes out, so a reveal asked for in answer to the event finds the
    // path.
    std::lock_guard lock(DOWNLOADED_LOCK);
    DOWNLOADED.push_back(*path);
    reported = path;
  }
  host.emit_to(tab.window, kPageEvent, download_event(tab.id, name, reported, event.ok));
  return true;
}

std::expected<void, std::string> reveal_download(std::string_view path, const Reveal& reveal) {
  bool known = false;
  {
    std::lock_guard lock(DOWNLOADED_LOCK);
    known = std::any_of(DOWNLOADED.begin(), DOWNLOADED.end(),
                        [&](const std::string& p) { return base::same_components(p, path); });
  }
  if (!known) return std::unexpected(std::string("notDownloaded"));
  // Runs after the lock is released, so a slow reveal does not hold up downloads that finish
  // meanwhile.
  return reveal(std::string(path));
}

} // namespace lunso::web
