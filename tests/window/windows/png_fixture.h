#pragma once
// Image files written byte by byte, for images whose header says more than their data holds.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <zlib.h>

namespace lunso::testing {

inline std::uint32_t png_crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

inline std::string png_be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  return png_be32(static_cast<std::uint32_t>(data.size())) + type + data + png_be32(png_crc32(type + data));
}

// A few dozen bytes whose header claims width x height RGBA pixels; the pixel data is cut short.
inline std::string giant_png(std::uint32_t width, std::uint32_t height) {
  const std::string ihdr = png_be32(width) + png_be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", std::string("\x78\x01\x00\x10\x00\xef\xff", 7) + std::string(16, '\0')) + png_chunk("IEND", "");
}

// A GIF of a few dozen bytes whose screen and only frame claim width x height pixels.
inline std::string giant_gif(std::uint16_t width, std::uint16_t height) {
  auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  const std::string size = le16(width) + le16(height);
  return std::string("GIF89a") + size + std::string("\x80\x00\x00", 3) +  // two colours
         std::string("\x00\x00\x00\xff\xff\xff", 6) + std::string("\x2c\x00\x00\x00\x00", 5) + size +
         std::string("\x00\x02\x02\x4c\x01\x00\x3b", 7);
}

// The RGB rows of a photo-like image, as a camera's: smooth colour with grain, which the PNG
// encoder cannot squeeze as it does a flat screenshot.
inline std::string photo_pixels(std::uint32_t width, std::uint32_t height) {
  std::string rgb(std::size_t{width} * height * 3, '\0');
  std::uint32_t state = 12345;
  std::size_t at = 0;
  auto clamp = [](int v) { return static_cast<char>(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const int grain = static_cast<int>(state % 9) - 4;
      rgb[at++] = clamp(static_cast<int>(x * 255 / width) + grain);
      rgb[at++] = clamp(static_cast<int>(y * 255 / height) + grain);
      rgb[at++] = clamp(static_cast<int>((x + y) * 128 / (width + height)) + 64 + grain);
    }
  }
  return rgb;
}

// RGB rows as a PNG, deflated at the fastest level as a camera's tool might: some 14 MB for
// the photo below, as such photos are.
inline std::string photo_png(std::uint32_t width, std::uint32_t height, const std::string& rgb) {
  std::string raw;
  raw.reserve(rgb.size() + height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    raw.append(rgb, std::size_t{y} * width * 3, std::size_t{width} * 3);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string zlib(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(zlib.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 1) != Z_OK) {
    return {};
  }
  zlib.resize(size);
  const std::string ihdr = png_be32(width) + png_be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", zlib) + png_chunk("IEND", "");
}

// A camera's 12 megapixels.
inline constexpr std::uint32_t kPhotoWidth = 4000;
inline constexpr std::uint32_t kPhotoHeight = 3000;
inline std::string photo_png() { return photo_png(kPhotoWidth, kPhotoHeight, photo_pixels(kPhotoWidth, kPhotoHeight)); }

} // namespace lunso::testing
