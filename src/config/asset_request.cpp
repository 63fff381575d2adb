/*
 * Turns a request path into the bytes and content type of an embedded asset. The decoded path is
 * tried against the store under several spellings, and one that matches none gets the index page.
 * The type then follows from the key of the entry found, not from the path requested, and the
 * contents are consulted only when the extension is not in the table.
 */
#include "base/text.h"
#include "config/asset_request.h"

#include <array>
#include <utility>

#include <gio/gio.h>

namespace lunso::config {

namespace {

// Keys are UTF-8 without NUL; anything else cannot be stored, so it is not looked up at all.
bool usable_key(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  return g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr);
}

// Matched exactly and with case, so "JS" misses the table and goes to the GLib guess.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypesByExtension{{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"zst", "application/zstd"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

} // namespace

std::string percent_decode(std::string_view text) { return base::percent_decode(text); }

const AssetEntry* resolve_asset_entry(const AssetStore& store, std::string_view request_path) {
  std::string_view raw = request_path;
  // One slash goes, before decoding, so a final "%2F" stays in the key. "/docs/" tries "/docs",
  // "/docs.html" and "/docs/index.html"; "/" becomes empty and reaches "/index.html" on the third
  // try.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  const std::string path = percent_decode(raw);
  if (usable_key(path)) {
    if (const AssetEntry* e = store.find(path)) return e;
    if (const AssetEntry* e = store.find(path + ".html")) return e;
    if (const AssetEntry* e = store.find(path + "/index.html")) return e;
  }
  return store.find("/index.html");
}

std::optional<AssetResponse> resolve_asset_request(const AssetStore& store, std::string_view request_path) {
  const AssetEntry* entry = resolve_asset_entry(store, request_path);
  if (entry == nullptr) return std::nullopt;
  auto bytes = store.read(*entry);
  if (!bytes) return std::nullopt;
  AssetResponse response;
  response.key = entry->key;
  // The type is worked out before the move below, while the bytes are still there to inspect.
  response.content_type = asset_content_type(entry->key, *bytes);
  response.bytes = std::move(*bytes);
  return response;
}

std::string asset_content_type(std::string_view name, std::string_view contents) {
  const auto slash = name.rfind('/');
  // Cutting to the last segment first keeps a dot in a folder name, as in "/lib.v2/readme", from
  // passing for an extension.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (const auto dot = base.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = base.substr(dot + 1);
    for (const auto& [known, type] : kTypesByExtension) {
      if (ext == known) return std::string(type);
    }
  }
  const std::string base_name(base);
  gboolean uncertain = FALSE;
  gchar* guessed = g_content_type_guess(base_name.c_str(), reinterpret_cast<const guchar*>(contents.data()),
                                        contents.size(), &uncertain);
  // Stays the answer when GLib offers no guess or no MIME type for it.
  std::string type(kOctetStream);
  if (guessed != nullptr) {
    if (gchar* mime = g_content_type_get_mime_type(guessed)) {
      type = mime;
      g_free(mime);
    }
    g_free(guessed);
  }
  return type;
}

} // namespace lunso::config
