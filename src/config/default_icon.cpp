#include "config/default_icon.h"

// Defined by the assembled default_icon.S, which embeds default_icon.rgba byte for byte.
extern "C" const std::uint8_t lunso_default_icon_rgba[];
extern "C" const std::uint8_t lunso_default_icon_rgba_end[];

namespace lunso::config {

Icon default_window_icon() {
  const auto size = static_cast<std::size_t>(lunso_default_icon_rgba_end - lunso_default_icon_rgba);
  return Icon{kDefaultIconSize, kDefaultIconSize, std::span<const std::uint8_t>(lunso_default_icon_rgba, size)};
}

} // namespace lunso::config
