// Base64 text in its three readings, against the libraries they stand for: the canonical one
// takes exactly the ASCII texts that libsodium's decoder takes (the signatures' and keys' road;
// libsodium also takes any byte above 0x7F for a digit, which it refuses), the lenient
// one gives what GLib's decoder gives on the same alphabet (the command bridge's), and the one
// with optional padding gives what the lenient one gives on the text padded out (the page
// saver's). Bytes encoded by GLib come back from every reading.
#include <glib.h>
#include <sodium.h>

#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;
using base::Base64;

std::optional<std::string> decode(std::string_view text, Base64 reading) {
  return base::base64_decode<std::string>(text, reading);
}

std::optional<std::string> sodium_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string glib_decode(const std::string& text) {
  gsize size = 0;
  guchar* raw = g_base64_decode(text.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(raw), size);
  g_free(raw);
  return out;
}

std::string glib_encode(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

bool in_alphabet(std::string_view text, bool with_padding) {
  for (unsigned char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!letter && !(with_padding && c == '=')) return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sodium = sodium_init() >= 0;
  const std::string text(fuzz::text(data, size));

  const auto strict = decode(text, Base64::Strict);
  // libsodium's decoder takes every byte above 0x7F for a digit; ASCII only is compared.
  if (sodium && base::ascii_prefix(text) == text.size()) require(strict == sodium_decode(text));
  if (base::ascii_prefix(text) != text.size()) require(!strict);
  if (strict) require(glib_encode(*strict) == text);

  const auto lenient = decode(text, Base64::Lenient);
  require(lenient.has_value() == in_alphabet(text, true));
  if (lenient) require(*lenient == glib_decode(text));

  std::string_view core = text;
  while (core.ends_with('=')) core.remove_suffix(1);
  const auto unpadded = decode(text, Base64::Unpadded);
  require(unpadded.has_value() == in_alphabet(core, false));
  if (unpadded) {
    // A last single character gives no byte; two or three are the start of a padded group.
    if (core.size() % 4 == 1) core.remove_suffix(1);
    std::string padded(core);
    padded.append((4 - padded.size() % 4) % 4, '=');
    require(*unpadded == decode(padded, Base64::Lenient));
  }

  for (const Base64 reading : {Base64::Strict, Base64::Unpadded, Base64::Lenient}) {
    require(decode(glib_encode(text), reading) == text);
  }
  std::string bare = glib_encode(text);
  while (bare.ends_with('=')) bare.pop_back();
  require(decode(bare, Base64::Unpadded) == text);
  return 0;
}
