#pragma once
// The default window icon: 32 x 32 pixels, 8-bit RGBA, row by row, compiled in as raw pixels so
// that nothing is decoded at run time. App windows and the tray use it.
#include <cstddef>
#include <cstdint>
#include <span>

namespace lunso::config {

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, constant data
};

inline constexpr std::uint32_t kDefaultIconSize = 32;

Icon default_window_icon();

} // namespace lunso::config
