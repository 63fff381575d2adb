#include "base/file_uri.h"

#include <glib.h>

#include "base/text.h"

namespace lunso::base {

std::optional<std::string> file_uri_path(std::string_view uri) {
  // GLib reads up to the first NUL byte; what follows it would be lost, not refused.
  if (uri.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned(uri);
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(owned.c_str(), &host, nullptr);
  std::optional<std::string> out;
  if (path && (!host || ascii_iequals(host, "localhost"))) out.emplace(path);
  g_free(path);
  g_free(host);
  return out;
}

} // namespace lunso::base
