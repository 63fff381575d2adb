/*
 * Opens addresses and paths with the desktop's default handlers and shows items in the file
 * manager. Opener decides what may be opened and in what form, and a Launcher does the desktop
 * work. Addresses from pages pass the scope first, while paths are turned into file addresses by
 * file_uri. handle checks arguments on the calling thread and leaves the waiting desktop calls to
 * a blocking job, which holds its own copies of what it needs. The page script feeds link clicks
 * into the same "open_url" command.
 */
#include "plugins/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"

namespace lunso::shell::plugins {

namespace {

// Takes over `error` and frees it after copying its message, so callers must not touch it
// afterwards. The fallback serves when GLib gave no message.
std::string error_text(GError* error, const char* fallback) {
  std::string out = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return out;
}

constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  // Bubbling to the window: a page's own handler that takes the click first (preventDefault)
  // keeps it.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var node = event.target;
    if (!node || typeof node.closest !== 'function') return;
    var link = node.closest('a[href]');
    if (!link || typeof link.href !== 'string') return;
    var target = String(link.getAttribute('target') || '').toLowerCase();
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href, document.baseURI); } catch (e) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    var bridge = window.__lunso;
    if (bridge) bridge.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  }, false);
})();
)JS";

} // namespace

std::expected<std::string, std::string> file_uri(std::string_view path) {
  // This must precede c_str(), which stops at a NUL: "/a", NUL, "b" would otherwise be converted
  // as "/a", another file.
  if (base::has_nul(path)) return std::unexpected(std::string("the path holds a NUL byte"));
  std::string text(path);
  GError* error = nullptr;
  char* uri = g_filename_to_uri(text.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(error_text(error, "the path cannot be written as an address"));
  std::string out = uri;
  g_free(uri);
  return out;
}

std::expected<void, std::string> DesktopLauncher::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(error_text(error, "no application opens this address"));
  }
  return {};
}

std::expected<void, std::string> DesktopLauncher::show_items(const std::vector<std::string>& uris) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(error_text(error, "no session bus"));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&items, "s", u.c_str());
  // "(ass)" is the list of addresses followed by one string, the startup id, left empty here. No
  // reply type is demanded, so a reply of whatever shape counts as success.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(m_limit.count()), nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(error_text(error, "the file manager did not answer"));
  g_variant_unref(reply);
  return {};
}

std::expected<void, std::string> Opener::open_url(std::string_view url) const {
  // The launcher passes a C string on, so with a NUL inside, the address opened would be shorter
  // than the one the scope judged.
  if (base::has_nul(url)) return std::unexpected(acl::url_not_allowed_text(url));
  if (auto allowed = m_scope.check(url); !allowed) return std::unexpected(allowed.error());
  return m_launcher->open_uri(std::string(url));
}

std::expected<void, std::string> Opener::open_path(std::string_view path) const {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return m_launcher->open_uri(*uri);
}

std::expected<void, std::string> Opener::reveal(std::string_view path) const {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  // Whatever error the file manager gave is dropped here; from now on the caller sees the errors
  // of the fallback.
  if (m_launcher->show_items({*uri})) return {};
  // No file manager answers on the bus: its folder is the next best thing. Only a real folder:
  // the "folder" of "page.html/x" is a file, and opening it would run its default handler.
  auto parent = base::parent_path(path);
  // Without a parent the path itself is tried, and it must then be a folder too.
  const std::string folder = parent && !parent->empty() ? *parent : std::string(path);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder passes as a folder.
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(base::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::os_error_text(ENOTDIR));
  return open_path(folder);
}

bool Opener::handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder) const {
  if (command != "open_url" && command != "reveal_item_in_dir") return false;
  CallArgs args(command, call);
  if (command == "open_url") {
    auto url = args.string("url");
    if (!url) {
      responder.reject(url.error());
      return true;
    }
    auto with = args.optional_string("with");
    if (!with) {
      responder.reject(with.error());
      return true;
    }
    if (*with) {
      responder.reject("opening with a named program is not offered");
      return true;
    }
    // The scope is judged before anything is handed over, on the calling thread.
    if (base::has_nul(*url) || !m_scope.is_allowed(*url)) {
      responder.reject(acl::url_not_allowed_text(*url));
      return true;
    }
    auto launcher = m_launcher;
    answer_blocking(app, std::move(responder), [launcher, url = std::move(*url)]() -> Reply {
      if (auto r = launcher->open_uri(url); !r) return reject(r.error());
      return Reply(Json(nullptr));
    });
    return true;
  }
  // reveal_item_in_dir: one path, or several that must all be absolute.
  std::vector<std::string> paths;
  // When both are given, "paths" wins and "path" is not read.
  if (args.find("paths")) {
    auto list = args.strings("paths");
    if (!list) {
      responder.reject(list.error());
      return true;
    }
    paths = std::move(*list);
  } else {
    auto path = args.string("path");
    if (!path) {
      responder.reject(path.error());
      return true;
    }
    paths.push_back(std::move(*path));
  }
  // The whole list is checked before the job starts, so one bad path refuses the call with nothing
  // shown yet.
  for (const auto& p : paths) {
    if (!base::is_absolute_path(p) || base::has_nul(p)) {
      responder.reject("not an absolute path: " + base::lossy_utf8(p));
      return true;
    }
  }
  // The job gets a copy with its own scope and a share of the launcher, so it can outlive this
  // object.
  Opener self = *this;
  answer_blocking(app, std::move(responder), [self, paths = std::move(paths)]() -> Reply {
    for (const auto& p : paths) {
      // Items are shown in order and the first failure rejects the call; those before it stay
      // shown.
      if (auto r = self.reveal(p); !r) return reject(r.error());
    }
    return Reply(Json(nullptr));
  });
  return true;
}

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view opener_page_script() { return kPageScript; }

} // namespace lunso::shell::plugins
