/*
 * Hands one path to GIO's blocking trash call and turns its boolean and GError pair into an
 * expected, releasing the GFile and the error along the way.
 */
#include "desktop/os/linux/trash.h"

#include <gio/gio.h>

namespace lunso::os {

std::expected<void, std::string> gio_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean done = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!done) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  return {};
}

} // namespace lunso::os
