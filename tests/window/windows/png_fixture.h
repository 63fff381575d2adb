#pragma once
// Image files written byte by byte, for images whose header says more than their data holds.
#include <cstdint>
#include <string>

namespace lunso::testing {

inline std::uint32_t png_crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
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

} // namespace lunso::testing
