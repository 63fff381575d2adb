#pragma once
// Base64 text (the standard alphabet, "+" and "/") back to bytes. Three readings, for the roads
// that take base64 from outside and accept different texts; none takes white space or the URL
// alphabet ("-", "_").
#include <cstddef>
#include <optional>
#include <string_view>

namespace lunso::base {

enum class Base64 {
  // Canonical only: padded to a multiple of four with "=" as the last one or two characters,
  // and the bits after the last byte zero.
  Strict,
  // Padding optional: the trailing "=" removed, the rest may hold none. A last group of two or
  // three characters gives its whole bytes, its leftover bits dropped (a last single character
  // gives nothing).
  Unpadded,
  // "=" anywhere: the text is read in groups of four, an "=" counting as zero bits; a group
  // whose third or fourth character is "=" gives no byte for that place, and a last group of
  // fewer than four is dropped.
  Lenient,
};

// The most bytes a text of `size` characters decodes to.
constexpr std::size_t base64_decoded_bound(std::size_t size) { return size / 4 * 3 + 2; }

// Decodes into `out`, which holds base64_decoded_bound(text.size()) bytes; the number of bytes
// written, or none when the text is not base64 in that reading.
std::optional<std::size_t> base64_decode_into(std::string_view text, Base64 reading, unsigned char* out);

// The bytes as a container of chars or unsigned chars (std::string, std::vector<unsigned char>).
template <typename Bytes>
std::optional<Bytes> base64_decode(std::string_view text, Base64 reading) {
  Bytes out(base64_decoded_bound(text.size()), 0);
  auto written = base64_decode_into(text, reading, reinterpret_cast<unsigned char*>(out.data()));
  if (!written) return std::nullopt;
  out.resize(*written);
  return out;
}

} // namespace lunso::base
