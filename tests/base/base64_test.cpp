#include "base/base64.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lunso::base {
namespace {

using Out = std::optional<std::string>;
const Out kRefused = std::nullopt;

// Each text in the three readings: the canonical one (signatures and keys), the one that takes
// its padding or leaves it out (page data), and the one that takes "=" anywhere (the command
// bridge's bytes).
TEST(Base64Reading, WhatEachReadingTakes) {
  struct Case {
    std::string text;
    Out strict, unpadded, lenient;
  } cases[] = {
      {"", "", "", ""},
      {"==", kRefused, "", ""},
      {"JVBERg==", "%PDF", "%PDF", "%PDF"},
      {"JVBERg", kRefused, "%PDF", "%PD"},
      {"JVBERi0x", "%PDF-1", "%PDF-1", "%PDF-1"},
      {"+/+/", "\xFB\xFF\xBF", "\xFB\xFF\xBF", "\xFB\xFF\xBF"},
      {"QUJD", "ABC", "ABC", "ABC"},
      {"QUI", kRefused, "AB", ""},   // three letters: two bytes, the leftover bits dropped
      {"QUJ", kRefused, "AB", ""},   // leftover bits that are not zero are dropped all the same
      {"QUI=", "AB", "AB", "AB"},
      {"QUJ=", kRefused, "AB", "AB"},  // not canonical: bits left over that are not zero
      {"QR==", kRefused, "A", "A"},
      {"QQ=", kRefused, "A", ""},
      {"QQ===", kRefused, "A", "A"},
      {"Q", kRefused, "", ""},
      {"QUJD====", kRefused, "ABC", std::string("ABC\0", 4)},
      {"QQ==QUJD", kRefused, kRefused, "AABC"},
      {"QU=I", kRefused, kRefused, "A\x08"},  // an "=" inside
      {"====", kRefused, "", std::string(1, '\0')},
      {"QU\nJD", kRefused, kRefused, kRefused},
      {"QU JD", kRefused, kRefused, kRefused},
      {"QU-D", kRefused, kRefused, kRefused},
      {"QU_D", kRefused, kRefused, kRefused},
      {"QUJD\xC3\xA4", kRefused, kRefused, kRefused},
      {std::string("QU\0D", 4), kRefused, kRefused, kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode<std::string>(c.text, Base64::Strict), c.strict) << c.text;
    EXPECT_EQ(base64_decode<std::string>(c.text, Base64::Unpadded), c.unpadded) << c.text;
    EXPECT_EQ(base64_decode<std::string>(c.text, Base64::Lenient), c.lenient) << c.text;
    // The lenient reading is GLib's decoder behind a check of the alphabet.
    if (c.lenient) {
      gsize size = 0;
      guchar* raw = g_base64_decode(c.text.c_str(), &size);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), size), *c.lenient) << c.text;
      g_free(raw);
    }
  }
}

}  // namespace
}  // namespace lunso::base
