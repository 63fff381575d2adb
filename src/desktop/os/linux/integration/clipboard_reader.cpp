#include "desktop/os/linux/integration/clipboard_reader.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/paths.h"

namespace lunso::os {
namespace {

constexpr const char* kImageTargets[] = {"image/png", "image/jpeg", "image/gif", "image/bmp"};

}  // namespace

std::expected<std::vector<unsigned char>, ImageRefusal> png_of(std::string_view mime_type, std::string_view encoded) {
  const std::string type(mime_type);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(type.c_str(), nullptr);
  if (!loader) return std::unexpected(ImageRefusal::NotAnImage);
  // The header gives the size before any pixel is allocated; a size of zero makes the loader
  // stop with an error instead of allocating.
  bool too_large = false;
  auto on_size = +[](GdkPixbufLoader* self, gint width, gint height, gpointer user) {
    const auto w = static_cast<std::uint64_t>(std::max(width, 0));
    const auto h = static_cast<std::uint64_t>(std::max(height, 0));
    if (w * h > kMaxImagePixels) {
      *static_cast<bool*>(user) = true;
      gdk_pixbuf_loader_set_size(self, 0, 0);
    }
  };
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &too_large);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  // Like GTK's own request, an image that decoded only in part still counts.
  GdkPixbuf* image = too_large ? nullptr : gdk_pixbuf_loader_get_pixbuf(loader);
  std::expected<std::vector<unsigned char>, ImageRefusal> out =
      std::unexpected(too_large ? ImageRefusal::TooLarge : ImageRefusal::NotAnImage);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (image && gdk_pixbuf_save_to_bufferv(image, &buffer, &size, "png", nullptr, nullptr, &error) && buffer) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    out = std::vector<unsigned char>(bytes, bytes + size);
  }
  if (error) g_error_free(error);
  g_free(buffer);
  g_object_unref(loader);
  return out;
}

std::optional<std::string> bytes_within(GtkSelectionData* data, std::size_t max) {
  gint length = 0;
  const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  if (!bytes || length < 0 || static_cast<std::size_t>(length) > max) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::optional<std::vector<unsigned char>> image_of(const clipboard::Fetch& fetch) {
  for (const char* target : kImageTargets) {
    auto bytes = fetch(target);
    if (!bytes) continue;
    auto png = png_of(target, *bytes);
    if (png) {
      if (png->size() > kMaxImageData) return std::nullopt;
      return std::move(*png);
    }
    if (png.error() == ImageRefusal::TooLarge) return std::nullopt;
  }
  return std::nullopt;
}

int answer_parent(std::string_view what, base::ForkServer::Reply hand_over) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  auto fetch = [clipboard](std::size_t max) -> clipboard::Fetch {
    return [clipboard, max](const char* target) {
      GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
      auto bytes = bytes_within(data, max);
      if (data) gtk_selection_data_free(data);
      return bytes;
    };
  };
  auto hand = [hand_over](const void* data, std::size_t size) {
    return hand_over(std::string_view(static_cast<const char*>(data), size)) ? 0 : 1;
  };
  if (what == "text") {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    const std::size_t length = text ? std::strlen(text) : 0;
    const int status = text && length <= kMaxClipboardText ? hand(text, length) : 1;
    g_free(text);
    return status;
  }
  if (what == "png") {
    auto png = image_of(fetch(kMaxImageData));
    return png ? hand(png->data(), png->size()) : 1;
  }
  if (what == "files") {
    const std::string joined = clipboard::join_paths(clipboard::files_of(fetch(clipboard::kMaxFileListBytes)));
    return hand(joined.data(), joined.size());
  }
  return 1;
}

void answer_request(std::string_view request, base::ForkServer::Reply reply) {
  const std::size_t nul = request.find('\0');
  if (nul == std::string_view::npos) return;
  const std::string what(request.substr(0, nul));
  const std::string display(request.substr(nul + 1));
  if (base::has_nul(display)) return;
  setenv("DISPLAY", display.c_str(), 1);
  for (const auto& [name, value] : kReaderEnvironment) setenv(name, value, 1);
  answer_parent(what, reply);
}

}  // namespace lunso::os
