// Image bytes a clipboard owner offers (the first byte chooses the type they are offered as):
// decoded by that format's loader and encoded anew as PNG, or refused. What comes back is a PNG
// of no more pixels than the bound, never longer than the bound on image data.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "desktop/os/linux/integration/clipboard_gtk.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

constexpr const char* kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/bmp"};

// The pixel count of a PNG, read back by GdkPixbuf; none when it does not load.
std::optional<std::uint64_t> pixels_of(const std::vector<unsigned char>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  std::optional<std::uint64_t> out;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) {
      out = static_cast<std::uint64_t>(gdk_pixbuf_get_width(image)) * static_cast<std::uint64_t>(gdk_pixbuf_get_height(image));
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* type = kTypes[data[0] % std::size(kTypes)];
  auto png = os::png_of(type, fuzz::text(data + 1, size - 1));
  if (!png) return 0;
  static constexpr unsigned char kMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  require(png->size() >= sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), png->begin()));
  require(png->size() <= os::kMaxImageData);
  const auto pixels = pixels_of(*png);
  require(pixels && *pixels <= os::kMaxImagePixels);
  return 0;
}
