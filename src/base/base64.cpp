/*
 * Turns base64 text into bytes by shifting six bits per character into an accumulator and writing
 * a byte whenever eight are ready. Strict and Unpadded strip the trailing "=" first and share one
 * loop; Lenient has its own, because there "=" may stand inside the text. On failure the output
 * may already hold some bytes.
 */
#include "base/base64.h"

#include <cstdint>

namespace lunso::base {

namespace {

int sextet_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Groups of four with "=" as zero bits; a short last group is dropped.
std::optional<std::size_t> lenient(std::string_view text, unsigned char* out) {
  std::size_t n = 0;
  std::uint32_t bits = 0;
  int held = 0;
  bool third_pad = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = c == '=' ? 0 : sextet_of(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++held == 3) third_pad = c == '=';
    if (held < 4) continue;
    out[n++] = static_cast<unsigned char>(bits >> 16);
    // The places are judged separately: "TQ=B" skips the second byte and gives 77 and 1.
    if (!third_pad) out[n++] = static_cast<unsigned char>(bits >> 8);
    if (c != '=') out[n++] = static_cast<unsigned char>(bits);
    bits = 0;
    held = 0;
  }
  return n;
}

} // namespace

std::optional<std::size_t> base64_decode_into(std::string_view text, Base64 reading, unsigned char* out) {
  if (reading == Base64::Lenient) return lenient(text, out);
  std::size_t padding = 0;
  if (reading == Base64::Strict) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two are removed; a third stays in the text and fails below as a foreign character.
    while (padding < 2 && text.ends_with('=')) {
      text.remove_suffix(1);
      ++padding;
    }
  } else {
    while (text.ends_with('=')) text.remove_suffix(1);
  }
  std::size_t n = 0;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int v = sextet_of(static_cast<unsigned char>(c));
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      // Bits already written stay above the low `held` ones; the cast cuts them off.
      out[n++] = static_cast<unsigned char>(bits >> held);
    }
  }
  // Strictly, the padding stands for exactly the leftover characters, and their unused bits
  // are zero: one text for one byte string.
  if (reading == Base64::Strict && (held / 2 != static_cast<int>(padding) || (bits & ((1u << held) - 1)) != 0)) {
    // "TQ==" leaves four zero bits and gives 77; "TR==" leaves 0001 and is refused.
    return std::nullopt;
  }
  return n;
}

} // namespace lunso::base
