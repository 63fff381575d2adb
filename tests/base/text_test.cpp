/*
 * Checks UTF-8 validation, repair, character counting and cutting, white space and case mapping,
 * mostly with tables of byte strings and then with texts of about a megabyte. Counting, cutting
 * and folding must see malformed bytes as lossy_utf8 does, one character for each invalid subpart,
 * so many tests compare one function's result with another's. The table in utf8_cases serves
 * twice, alone and embedded at many places of a longer text. Two tests change the AVX2 switch,
 * which outlasts them, and have to set it back to false. The last test compares lowercasing with
 * the Unicode data files where these are installed.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/cpu.h"

namespace lunso::base {
namespace {

using namespace std::string_literals;

// U+FFFD as UTF-8. Hex escapes swallow every following hex digit, so literals
// after a "\x.." escape are written as separate pieces ("\x80" "b").
#define U_FFFD "\xEF\xBF\xBD"

constexpr std::size_t kMiB = 1024 * 1024;

// Appends whole units until at least total_bytes are there, so a unit is never cut and the result
// can be longer: the 26 letters repeated to 1048576 bytes give 1048580. The unit must not be
// empty, or the loop would not end.
std::string repeat(std::string_view unit, std::size_t total_bytes) {
  std::string out;
  // The extra unit leaves room for that overshoot.
  out.reserve(total_bytes + unit.size());
  while (out.size() < total_bytes) out.append(unit);
  return out;
}

// Compares long texts without printing them whole on failure.
template <typename Got, typename Want>
::testing::AssertionResult same_text(const Got& got, const Want& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // If one text is the start of the other, the scan ends at the shorter length, and the printed
  // sizes show why they differ.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                     << ", first difference at " << i;
}

// A mix that meets every decoder path: ASCII, NUL, well-formed sequences of each
// length, their cut-off starts and stray bytes.
std::string mixed_bytes(std::size_t size, unsigned seed) {
  // Pieces can also join: a cut-off "\xE2\x82" followed by "\x80" is a well-formed character. The
  // s suffix on the NUL piece is needed, since a plain literal would end at the NUL and add an
  // empty string.
  static const std::vector<std::string> pieces = {
      "a", "Z", " ", "\n", "\0"s, "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\xC4\xB0",
      "\xC2\x85", "\xE3\x80\x80", "\x80", "\xBF", "\xC0", "\xC1\xBF", "\xE2\x82", "\xF0\x9D\x84",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5", "\xFF", "\xE0\x80\x80", "\xCE\xA3"};
  // A fixed seed makes a failing text come back on the next run. The standard does not fix how the
  // distributions draw their numbers, so another library may build other bytes; tests must
  // therefore check properties of this text, not stored results.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Drawn as int because the standard does not allow character types for this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out;
  // The longest piece has 4 bytes, so the result can exceed size by up to 3.
  while (out.size() < size) {
    // About one step in four adds an arbitrary byte, which brings in values and neighbours that
    // the list lacks.
    if (rng() % 4 == 0) out.push_back(static_cast<char>(byte(rng)));
    else out += pieces[pick(rng)];
  }
  return out;
}

// ---- Validation and lossy decoding ---------------------------------------------

struct Utf8Case {
  std::string name;
  std::string bytes;
  std::string lossy;  // equal to bytes exactly when they are valid
};

const std::vector<Utf8Case>& utf8_cases() {
  // How many replacements a row expects follows one rule: the longest start of a well-formed
  // sequence gives one U+FFFD, and a byte that fits nowhere gives one of its own. "\xE2\x82" is
  // such a start and gives one. In "\xE0\x80\x80" the second byte is not allowed after E0, so all
  // three bytes stand alone and give three.
  static const std::vector<Utf8Case> cases = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"nul is a character", "a\0b"s, "a\0b"s},
      {"only nul", "\0"s, "\0"s},
      {"two byte", "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"three byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four byte", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"first after surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"noncharacter U+FFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"replacement character itself", U_FFFD, U_FFFD},
      {"lone continuation", "\x80", U_FFFD},
      {"two continuations", "\x80\xBF", U_FFFD U_FFFD},
      {"continuation between letters", "a\x80" "b", "a" U_FFFD "b"},
      {"overlong nul C0 80", "\xC0\x80", U_FFFD U_FFFD},
      {"overlong C1 BF", "\xC1\xBF", U_FFFD U_FFFD},
      {"overlong E0 80 80", "\xE0\x80\x80", U_FFFD U_FFFD U_FFFD},
      {"overlong E0 9F BF", "\xE0\x9F\xBF", U_FFFD U_FFFD U_FFFD},
      {"overlong F0 80 80 80", "\xF0\x80\x80\x80", U_FFFD U_FFFD U_FFFD U_FFFD},
      {"surrogate ED A0 80", "\xED\xA0\x80", U_FFFD U_FFFD U_FFFD},
      {"surrogate pair as CESU", "\xED\xA0\xBD\xED\xB8\x80", U_FFFD U_FFFD U_FFFD U_FFFD U_FFFD U_FFFD},
      {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", U_FFFD U_FFFD U_FFFD U_FFFD},
      {"F5 lead", "\xF5\x80\x80\x80", U_FFFD U_FFFD U_FFFD U_FFFD},
      {"FE FF", "\xFE\xFF", U_FFFD U_FFFD},
      {"truncated two byte at end", "a\xC3", "a" U_FFFD},
      {"truncated two byte before ascii", "\xC3" "A", U_FFFD "A"},
      {"truncated three byte at end", "\xE2\x82", U_FFFD},
      {"truncated three byte before ascii", "\xE2\x82" "a", U_FFFD "a"},
      {"truncated four byte at end", "\xF0\x9D\x84", U_FFFD},
      {"truncated four byte before a full one", "\xF0\x9D\x84\xF0\x9D\x84\x9E", U_FFFD "\xF0\x9D\x84\x9E"},
      {"truncated lead cut by another lead", "\xE1\x80\xE1\x80\x80", U_FFFD "\xE1\x80\x80"},
      // The example of the Unicode standard for U+FFFD substitution.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" U_FFFD U_FFFD U_FFFD "b" U_FFFD "c" U_FFFD U_FFFD "d"},
      {"nul next to invalid", "\0\x80\0"s, "\0"s U_FFFD "\0"s},
  };
  return cases;
}

TEST(Utf8, ValidationAndLossyDecoding) {
  for (const auto& c : utf8_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.lossy);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(c.lossy));
    // Decoding the broken bytes must give the same characters as decoding the repaired text, and
    // encoding them again must give the repaired text itself.
    EXPECT_EQ(decode_utf8(c.bytes), decode_utf8(c.lossy));
    EXPECT_EQ(encode_utf8(decode_utf8(c.bytes)), c.lossy);
  }
}

TEST(Utf8, InvalidByteAfterLongValidRun) {
  // The validator skips ASCII sixteen and eight bytes at a time; a bad byte at every offset
  // of such blocks, and just past them, must still be found.
  for (std::size_t pos = 0; pos < 72; ++pos) {
    // Offsets 0 to 71 cover four blocks of sixteen bytes and the eight after them. With 80 bytes
    // in all, at least eight valid ones follow the bad byte.
    std::string bytes(80, 'x');
    bytes[pos] = '\xFF';
    // The text grows by two bytes, as one bad byte becomes the three of U+FFFD.
    std::string expected = bytes.substr(0, pos) + U_FFFD + bytes.substr(pos + 1);
    EXPECT_FALSE(is_valid_utf8(bytes)) << pos;
    EXPECT_EQ(lossy_utf8(bytes), expected) << pos;
  }
}

// Long texts are checked 32 bytes at a time where the processor can: each case at every place
// of such blocks, among characters of every length, is judged as it is alone.
TEST(Utf8, EveryCaseAtEveryPlaceOfALongText) {
  const std::string chars[] = {"x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"};
  std::vector<std::string> around;  // a text of 130 bytes, cut between its characters
  // Thirteen rounds of 1 + 2 + 3 + 4 bytes make up the 130.
  for (std::size_t i = 0; around.size() < 52; ++i) around.push_back(chars[i % 4]);
  // The answers must be the same with the switch in either position.
  for (const bool aside : {false, true}) {
    set_aside_avx2(aside);
    for (const auto& c : utf8_cases()) {
      // The last round, with at equal to the size, puts the case at the very end, where a cut-off
      // sequence has nothing after it.
      for (std::size_t at = 0; at <= around.size(); ++at) {
        std::string before;
        std::string after;
        for (std::size_t i = 0; i < around.size(); ++i) (i < at ? before : after) += around[i];
        // Neither neighbour can change the verdict on the case. What comes before ends in a
        // complete character, and what comes after begins with ASCII or a lead byte, so it cannot
        // complete a truncated sequence. That is why the expected text is simply the three parts
        // joined.
        const std::string text = before + c.bytes + after;
        EXPECT_EQ(is_valid_utf8(text), c.bytes == c.lossy) << c.name << " at " << before.size() << " " << aside;
        EXPECT_EQ(lossy_utf8(text), before + c.lossy + after) << c.name << " at " << before.size() << " " << aside;
      }
    }
  }
  // The setting would otherwise carry over into later tests of the same process. The checks above
  // are EXPECT and not ASSERT, so a failure still reaches this line.
  set_aside_avx2(false);
}

TEST(Utf8, AsciiPrefix) {
  // Runs are looked at 16, 64 and (with AVX2) 128 bytes a step, from wherever the text begins:
  // the first byte beyond ASCII at every place of those steps, in texts of every length around
  // them, starting at every alignment; with the wide steps and without them.
  for (const bool aside : {false, true}) {
    set_aside_avx2(aside);
    for (std::size_t align = 0; align < 4; ++align) {
      for (std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 127u, 128u, 191u, 200u, 257u, 300u, 450u}) {
        // The first align bytes only shift where the view begins in memory. They are not part of
        // it, so expected positions count from the start of the view, while the marked byte is
        // written at align + at.
        const std::string text = std::string(align, 'a') + std::string(n, 'x');
        const std::string_view view = std::string_view(text).substr(align);
        EXPECT_EQ(ascii_prefix(view), n) << n;
        for (std::size_t at = 0; at < n; ++at) {
          // A continuation byte, a lead byte and a byte that UTF-8 never uses: all have the top
          // bit set and must end the run alike. Each also makes the text invalid, since only "x"
          // or the end follows it.
          for (char high : {'\x80', '\xC3', '\xFF'}) {
            std::string marked = text;
            marked[align + at] = high;
            EXPECT_EQ(ascii_prefix(std::string_view(marked).substr(align)), at) << n << " " << at << " " << aside;
            EXPECT_FALSE(is_valid_utf8(std::string_view(marked).substr(align))) << n << " " << at << " " << aside;
          }
        }
      }
    }
  }
  set_aside_avx2(false);
  // NUL and 0x7F, the highest ASCII value, both count; 0x80 is the first byte that does not.
  EXPECT_EQ(ascii_prefix(std::string("\0\x7F\x80", 3)), 2u);
}

TEST(Utf8, LongInputs) {
  const std::string ascii = repeat("abcdefgh", kMiB);
  EXPECT_TRUE(is_valid_utf8(ascii));
  EXPECT_TRUE(same_text(lossy_utf8(ascii), ascii));

  const std::string accents = repeat("\xC3\xA9", kMiB);
  EXPECT_TRUE(is_valid_utf8(accents));
  // Each character here takes two bytes.
  EXPECT_EQ(count_chars(accents), kMiB / 2);

  // The cut-off sequence lies right at the end, after a long ASCII run, and its two bytes become a
  // single U+FFFD.
  const std::string broken = ascii + "\xE2\x82";
  EXPECT_FALSE(is_valid_utf8(broken));
  EXPECT_TRUE(same_text(lossy_utf8(broken), ascii + U_FFFD));

  // No expected text exists for this mix, so the functions are held against each other: repairing
  // twice changes nothing more, decoding gives the same before and after repair, and the count
  // equals the number of decoded characters.
  const std::string mixed = mixed_bytes(kMiB, 7);
  const std::string fixed = lossy_utf8(mixed);
  EXPECT_FALSE(is_valid_utf8(mixed));
  EXPECT_TRUE(is_valid_utf8(fixed));
  EXPECT_TRUE(same_text(lossy_utf8(fixed), fixed));
  const std::u32string chars = decode_utf8(mixed);
  EXPECT_TRUE(same_text(chars, decode_utf8(fixed)));
  EXPECT_TRUE(same_text(encode_utf8(chars), fixed));
  EXPECT_EQ(count_chars(mixed), chars.size());
}

TEST(Utf8, Decode) {
  struct Case { std::string bytes; std::u32string chars; };
  const Case cases[] = {
      {"", U""},
      {"a\0b"s, U"a\0b"s},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", U"\u00E9\u20AC\U0001D11E"},
      {"\xC3" "A\x80", U"\uFFFDA\uFFFD"},
      {"\xF0\x9D\x84", U"\uFFFD"},
  };
  // The message shows the repaired bytes, so that the output stays valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(decode_utf8(c.bytes), c.chars) << lossy_utf8(c.bytes);
}

TEST(Utf8, Encode) {
  struct Case { char32_t c; std::string bytes; };
  // The rows stand on both sides of each change in length: 0x7F takes one byte and 0x80 two, 0x7FF
  // two and 0x800 three, 0xFFFF three and 0x10000 four. For values that are no characters the
  // result is U+FFFD, not an error and not an empty string.
  const Case cases[] = {
      {0x0000, "\0"s},
      {0x007F, "\x7F"},
      {0x0080, "\xC2\x80"},
      {0x07FF, "\xDF\xBF"},
      {0x0800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, U_FFFD},  // surrogates are no characters
      {0xDFFF, U_FFFD},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, U_FFFD},
      {0xFFFFFFFF, U_FFFD},
  };
  for (const auto& c : cases) {
    // The text starts non-empty to show that append_utf8 adds to it and keeps what was there.
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(encode_utf8(std::u32string(1, c.c)), c.bytes);
  }
}

// ---- Counting and cutting characters -------------------------------------------

TEST(Chars, CountAndTake) {
  struct Case { std::string text; std::size_t count; std::size_t n; std::string taken; };
  // The unit is the character, not the byte: "h\xC3\xA9llo" has 6 bytes but counts 5, and taking 2
  // returns 3 bytes. Asking for more than there is returns the whole text.
  const Case cases[] = {
      {"", 0, 5, ""},
      {"abc", 3, 0, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 99, "abc"},
      {"h\xC3\xA9llo", 5, 2, "h\xC3\xA9"},
      {"\xE2\x82\xAC\xF0\x9D\x84\x9Ex", 3, 2, "\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"a\0b"s, 3, 2, "a\0"s},
      {"\xC4\xB0x", 2, 1, "\xC4\xB0"},
      // An invalid subpart counts as one character, as it would after lossy decoding,
      // and its bytes stay as they were.
      {"a\xE2\x82" "b", 3, 2, "a\xE2\x82"},
      {"\x80\x80", 2, 1, "\x80"},
      {"\xF0\x9D\x84", 1, 1, "\xF0\x9D\x84"},
      {"\xE0\x80\x80", 3, 1, "\xE0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lossy_utf8(c.text));
    EXPECT_EQ(count_chars(c.text), c.count);
    EXPECT_EQ(take_chars(c.text, c.n), c.taken);
  }
}

TEST(Chars, TakeBytesNeverSplitsACharacter) {
  struct Case { std::string text; std::size_t max; std::string taken; };
  // The limit is an upper bound in bytes, and the cut moves back to the start of a character. The
  // six bytes of two Chinese characters with a limit of 5 give 3, and a four-byte character with a
  // limit of 3 gives nothing.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 5, "\xE4\xB8\xAD"},
      {"\xF0\x9D\x84\x9E", 3, ""},
      {"a\xE2\x82" "b", 3, "a\xE2\x82"},  // an invalid subpart is kept whole or left out whole
      {"a\xE2\x82" "b", 2, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lossy_utf8(c.text));
    EXPECT_EQ(take_bytes(c.text, c.max), c.taken);
  }
}

// Outside text in a message: whole up to the bound, else its start and "…"; always valid UTF-8.
TEST(Chars, ExcerptQuotesOnlyAStart) {
  struct Case { std::string text; std::size_t max; std::string quoted; };
  // The bound counts characters, and the ellipsis comes on top of it: "abcd" with 3 gives four
  // characters. A text of exactly the bound is returned without an ellipsis.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9\u2026"},
      {"\xFF\xFEz", 2, "\xEF\xBF\xBD\xEF\xBF\xBD\u2026"},  // invalid bytes count, and are replaced
      {std::string(kMiB, 'v'), kExcerptChars, std::string(kExcerptChars, 'v') + "\u2026"},
  };
  for (const auto& c : cases) {
    // Only the first bytes go into the trace, as one row is a megabyte long.
    SCOPED_TRACE(lossy_utf8(c.text.substr(0, 80)));
    EXPECT_EQ(excerpt(c.text, c.max), c.quoted);
  }
}

TEST(Chars, LongText) {
  const std::string text = repeat("\xC3\xA9", kMiB);
  // A hundred characters of two bytes each.
  EXPECT_EQ(take_chars(text, 100), repeat("\xC3\xA9", 200));
  // This asks for twice as many characters as the text holds, so all of it comes back.
  EXPECT_TRUE(same_text(take_chars(text, kMiB), text));
  const std::string mixed = mixed_bytes(kMiB, 11);
  // The result is a view into mixed, which must outlive it. Counted again, it must give the number
  // that was asked for, whatever malformed bytes lie near the cut.
  const std::string_view half = take_chars(mixed, count_chars(mixed) / 2);
  EXPECT_EQ(count_chars(half), count_chars(mixed) / 2);
}

// ---- White space -----------------------------------------------------------------

TEST(WhiteSpace, ExactlyTheWhiteSpaceProperty) {
  // These 25 code points are the complete set; the loop below demands false for everything else.
  const std::set<char32_t> white = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                    0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};
  // Runs over the whole code space, surrogates included. ASSERT ends at the first mismatch, where
  // EXPECT could print a failure for each of more than a million values.
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(is_white_space(c), white.contains(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Look-alikes that other libraries count as space.
  for (char32_t c : {0x001C, 0x001D, 0x001E, 0x001F, 0x180E, 0x200B, 0x2060, 0xFEFF})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Control, CcRange) {
  struct Case { char32_t c; bool control; };
  // The two ranges are 0x00 to 0x1F and 0x7F to 0x9F, tested at their edges. Control and white
  // space overlap without being the same: tab and U+0085 are both, U+2028 is white space only.
  const Case cases[] = {{0x00, true}, {0x09, true}, {0x1F, true}, {0x20, false}, {0x7E, false},
                        {0x7F, true}, {0x85, true}, {0x9F, true}, {0xA0, false}, {0x200B, false},
                        {0x2028, false}, {0xFFFD, false}};
  for (const auto& c : cases) EXPECT_EQ(is_control(c.c), c.control) << std::hex << static_cast<std::uint32_t>(c.c);
}

TEST(WhiteSpace, Trim) {
  struct Case { std::string text; std::string both; std::string end; };
  // Trimming from the end has to recognise whole characters backwards. In "x\xE2\xE2\x80\x80" the
  // last three bytes are U+2000 and go, while the stray E2 before them is no space and stops the
  // trim. Spaces between words stay.
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {" a b ", "a b", " a b"},
      {"\t\n a\r\n", "a", "\t\n a"},
      {"\xC2\x85ws\xC2\x85", "ws", "\xC2\x85ws"},                      // U+0085
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x"},                     // U+00A0, U+3000
      {"\xE1\x9A\x80x\xE2\x80\x80", "x", "\xE1\x9A\x80x"},             // U+1680, U+2000
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\x8A", "x", "\xE2\x80\x8Ax"},  // U+200A, 2028, 2029
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x", "\xE2\x80\xAFx"},             // U+202F, U+205F
      // Not white space: zero-width space, BOM, Mongolian vowel separator, U+001F.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      {"\xE1\xA0\x8E" "x\xE1\xA0\x8E", "\xE1\xA0\x8E" "x\xE1\xA0\x8E", "\xE1\xA0\x8E" "x\xE1\xA0\x8E"},
      {"\x1Fx\x1F", "\x1Fx\x1F", "\x1Fx\x1F"},
      // NUL is not white space.
      {"a\0 "s, "a\0"s, "a\0"s},
      {" \0 "s, "\0"s, " \0"s},
      // Invalid bytes are kept and stop the trim.
      {" \x80 ", "\x80", " \x80"},
      {"\xE2\x80 ", "\xE2\x80", "\xE2\x80"},                 // a cut-off U+2000 is no space
      {"x\xE2\xE2\x80\x80", "x\xE2", "x\xE2"},                // E2, then a whole U+2000
      {"\xC2 x", "\xC2 x", "\xC2 x"},
      {"\x85x\x85", "\x85x\x85", "\x85x\x85"},               // a lone continuation byte, not U+0085
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lossy_utf8(c.text));
    EXPECT_EQ(trim(c.text), c.both);
    EXPECT_EQ(trim_end(c.text), c.end);
  }
}

TEST(WhiteSpace, TrimLong) {
  // The unit mixes white space of one, two and three bytes, so the trim has to step over
  // characters of different lengths all the way.
  const std::string spaces = repeat(" \t\xE3\x80\x80\xC2\x85", kMiB);
  EXPECT_EQ(trim(spaces), "");
  EXPECT_EQ(trim(spaces + "x" + spaces), "x");
  EXPECT_EQ(trim_end("x" + spaces), "x");
}

TEST(WhiteSpace, SplitAndCollapse) {
  struct Case { std::string text; std::vector<std::string> pieces; std::string collapsed; };
  // A run of white space is one separator, whatever its length or mix, and none at either end
  // yields an empty piece. "line1\r\n\r\nline2" therefore gives two pieces and a single space when
  // joined.
  const Case cases[] = {
      {"", {}, ""},
      {" \t\r\n ", {}, ""},
      {"word", {"word"}, "word"},
      {" a  b\t\nc ", {"a", "b", "c"}, "a b c"},
      {"line1\r\n\r\nline2", {"line1", "line2"}, "line1 line2"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xC2\x85" "d", {"a", "b", "c", "d"}, "a b c d"},
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}, "a\xE2\x80\x8B" "b"},
      {"a\0 b"s, {"a\0"s, "b"}, "a\0 b"s},
      // Pieces are views of the input; the joined text is made valid.
      {"a \x80 b", {"a", "\x80", "b"}, "a " U_FFFD " b"},
      {"a\xE2\x80 b", {"a\xE2\x80", "b"}, "a" U_FFFD " b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(lossy_utf8(c.text));
    const std::vector<std::string_view> pieces = split_white_space(c.text);
    // The pieces are copied into strings for the comparison. They point into c.text, so they could
    // not outlive a temporary input.
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
    EXPECT_EQ(collapse_white_space(c.text), c.collapsed);
  }
}

TEST(WhiteSpace, CollapseLong) {
  const std::string word = repeat("w", kMiB);
  EXPECT_TRUE(same_text(collapse_white_space("\n " + word + " \r\n"), word));
  // Each unit is 7 bytes and collapses to the 3 of "ab ", except that the last one loses its
  // space.
  const std::string text = repeat("ab \n\t\xC2\xA0", kMiB);
  const std::string collapsed = collapse_white_space(text);
  // The repeated pattern ends in a space that the collapsed text does not have, so it is built
  // longer and then cut to fit.
  EXPECT_TRUE(same_text(collapsed, repeat("ab ", collapsed.size() + 1).substr(0, collapsed.size())));
  EXPECT_TRUE(is_valid_utf8(collapse_white_space(mixed_bytes(kMiB, 3))));
}

// ---- Case ------------------------------------------------------------------------

struct LowerCase {
  std::string name;
  std::string text;
  std::string lower;   // full mapping
  std::u32string fold; // one character per character
};

// Rows where lower and fold differ in length are the ones to watch: U+0130 lowers to "i" and
// U+0307, but folds to "i" alone. Byte lengths change as well, so the output cannot be assumed to
// fit the input: the Kelvin sign shrinks from three bytes to one, and U+0130 grows from two to
// three. Malformed input comes out repaired in both results.
const std::vector<LowerCase>& lower_cases() {
  static const std::vector<LowerCase> cases = {
      {"empty", "", "", U""},
      {"ascii", "ABC xyz 123 @[`{", "abc xyz 123 @[`{", U"abc xyz 123 @[`{"},
      {"latin-1", "\xC3\x80\xC3\x89\xC3\x9E\xC3\x97\xC3\x9F", "\xC3\xA0\xC3\xA9\xC3\xBE\xC3\x97\xC3\x9F",
       U"\u00E0\u00E9\u00FE\u00D7\u00DF"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F", U"\u00DF"},
      {"alternating latin extended", "\xC4\x80\xC4\x81\xC4\xAE", "\xC4\x81\xC4\x81\xC4\xAF", U"\u0101\u0101\u012F"},
      {"y with diaeresis", "\xC5\xB8", "\xC3\xBF", U"\u00FF"},
      // U+0130 becomes two characters; folding keeps only the first.
      {"dotted capital I", "\xC4\xB0stanbul", "i\xCC\x87stanbul", U"istanbul"},
      {"dotted capital I upper word", "\xC4\xB0STANBUL", "i\xCC\x87stanbul", U"istanbul"},
      {"dotless small i stays", "\xC4\xB1I", "\xC4\xB1i", U"\u0131i"},
      // No context rule: a capital sigma is always U+03C3.
      {"sigma", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83", U"\u03C3\u03B1\u03C3"},
      {"final sigma kept", "\xCF\x82", "\xCF\x82", U"\u03C2"},
      {"title case DZ", "\xC7\x85\xC7\x84", "\xC7\x86\xC7\x86", U"\u01C6\u01C6"},
      {"greek with prosgegrammeni", "\xE1\xBE\x88", "\xE1\xBE\x80", U"\u1F80"},
      {"kelvin, ohm, angstrom signs", "\xE2\x84\xAA\xE2\x84\xA6\xE2\x84\xAB", "k\xCF\x89\xC3\xA5", U"k\u03C9\u00E5"},
      {"roman numeral", "\xE2\x85\xAB", "\xE2\x85\xBB", U"\u217B"},
      {"circled letter", "\xE2\x92\xB6", "\xE2\x93\x90", U"\u24D0"},
      {"cyrillic", "\xD0\x9F\xD0\x81", "\xD0\xBF\xD1\x91", U"\u043F\u0451"},
      {"armenian", "\xD4\xB1", "\xD5\xA1", U"\u0561"},
      {"georgian asomtavruli", "\xE1\x82\xA0", "\xE2\xB4\x80", U"\u2D00"},
      {"georgian mtavruli", "\xE1\xB2\x90", "\xE1\x83\x90", U"\u10D0"},
      {"cherokee", "\xE1\x8E\xA0", "\xEA\xAD\xB0", U"\uAB70"},
      {"fullwidth", "\xEF\xBC\xA1", "\xEF\xBD\x81", U"\uFF41"},
      {"deseret", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", U"\U00010428"},
      {"adlam, the last run", "\xF0\x9E\xA4\x80\xF0\x9E\xA4\xA1\xF0\x9E\xA4\xA2", "\xF0\x9E\xA4\xA2\xF0\x9E\xA5\x83\xF0\x9E\xA4\xA2",
       U"\U0001E922\U0001E943\U0001E922"},
      {"no case", "\xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80", "\xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80",
       U"\u6F22\u5B57 \U0001F600"},
      {"nul", "A\0B"s, "a\0b"s, U"a\0b"s},
      {"invalid bytes", "A\x80" "B\xC4", "a" U_FFFD "b" U_FFFD, U"a\uFFFDb\uFFFD"},
      {"overlong", "\xC0\x81", U_FFFD U_FFFD, U"\uFFFD\uFFFD"},
  };
  return cases;
}

TEST(Case, LowerAndFold) {
  for (const auto& c : lower_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.text), c.lower);
    EXPECT_EQ(fold(c.text), c.fold);
    // One folded character for each counted one, malformed parts included, so an index into the
    // folded text is also a character position in the original.
    EXPECT_EQ(fold(c.text).size(), count_chars(c.text));
  }
}

TEST(Case, FoldIsFirstCharacterOfLowercase) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // append_utf8 would write U+FFFD for a surrogate, so the two sides would no longer speak of
    // the same character.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    append_utf8(one, c);
    // at() throws if the lowercase text is empty, where plain indexing would read past its end.
    // For U+0130 both sides give "i".
    ASSERT_EQ(fold_chars(c), decode_utf8(to_lower(one)).at(0)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Case, LongInputs) {
  const std::string upper = repeat("ABCDEFGHIJKLMNOPQRSTUVWXYZ", kMiB);
  // Both alphabets are 26 bytes long, so the two repeats overshoot by the same amount and stay
  // equal in length.
  EXPECT_TRUE(same_text(to_lower(upper), repeat("abcdefghijklmnopqrstuvwxyz", kMiB)));
  const std::u32string folded = fold(upper);
  EXPECT_EQ(folded.size(), upper.size());
  EXPECT_EQ(folded.substr(0, 3), U"abc");

  const std::string dotted = repeat("\xC4\xB0", kMiB);
  // The input holds kMiB / 2 characters of two bytes, and each becomes three bytes, hence the
  // factor. Folding leaves one character for each.
  EXPECT_TRUE(same_text(to_lower(dotted), repeat("i\xCC\x87", kMiB / 2 * 3)));
  EXPECT_TRUE(same_text(fold(dotted), std::u32string(kMiB / 2, U'i')));

  const std::string mixed = mixed_bytes(kMiB, 5);
  EXPECT_TRUE(is_valid_utf8(to_lower(mixed)));
  EXPECT_EQ(fold(mixed).size(), count_chars(mixed));
}

TEST(Case, Ascii) {
  struct Case { std::string text; std::string lower; std::string upper; };
  // Unlike to_lower, these functions do not repair anything and keep the byte length. In
  // "\xC4\xB0i" the plain i is raised while the two bytes before it stay. The signs @ [ ` { lie
  // directly beside the letter ranges and must not change.
  const Case cases[] = {
      {"", "", ""},
      {"AbC-zZ09@[`{", "abc-zz09@[`{", "ABC-ZZ09@[`{"},
      // Only ASCII letters change; other bytes, valid or not, stay.
      {"\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4"},
      {"\xC4\xB0i", "\xC4\xB0i", "\xC4\xB0I"},
      {"A\0b\x80\xFF"s, "a\0b\x80\xFF"s, "A\0B\x80\xFF"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower);
    EXPECT_EQ(ascii_upper(c.text), c.upper);
  }
  const std::string big = repeat("MiXeD", kMiB);
  EXPECT_TRUE(same_text(ascii_lower(big), repeat("mixed", kMiB)));
  EXPECT_TRUE(same_text(ascii_upper(big), repeat("MIXED", kMiB)));
}

TEST(Case, AsciiInsensitiveEquality) {
  struct Case { std::string a; std::string b; bool equal; };
  // Only ASCII letters are matched without regard to case. The Kelvin sign differs from "k" here,
  // although to_lower maps it to "k". Length counts too, so a trailing NUL or space makes the
  // texts unequal.
  const Case cases[] = {
      {"", "", true},
      {"conversations", "CONVERSATIONS", true},
      {"Conversations", "conversations", true},
      {"conversation", "conversations", false},
      {"conversations ", "conversations", false},
      {"\xC3\x84", "\xC3\xA4", false},      // Ä and ä: not ASCII
      {"k", "\xE2\x84\xAA", false},         // Kelvin sign
      {"a\0"s, "A\0"s, true},
      {"a\0"s, "a", false},
      {"\x80", "\x80", true},
      {"@", "`", false},                    // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << lossy_utf8(c.a) << " vs " << lossy_utf8(c.b);
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(ascii_iequals(repeat("abc", kMiB), repeat("ABC", kMiB)));
}

// The generated tables against the Unicode Character Database they were made from,
// where the Debian package unicode-data is installed.
TEST(Case, MatchesUnicodeCharacterDatabase) {
  const std::string ucd = "/usr/share/unicode/";
  std::ifstream age(ucd + "DerivedAge.txt");
  std::string first_line;
  // Mappings can differ between Unicode versions, so the test runs only if the first line of the
  // data names 15.0.0, and otherwise skips instead of failing.
  if (!age || !std::getline(age, first_line) || first_line.find("DerivedAge-15.0.0.txt") == std::string::npos)
    GTEST_SKIP() << "Unicode 15.0.0 character database not installed";

  // Holds the lowercase text of each code point that has one; a missing entry means the character
  // maps to itself.
  std::map<char32_t, std::u32string> lower;
  std::ifstream data(ucd + "UnicodeData.txt");
  for (std::string line; std::getline(data, line);) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ';');) fields.push_back(f);
    // Field 13 is the simple lowercase mapping in hex, empty for most characters. For "A" it is
    // 0061. getline yields no field after a final semicolon, so the size is checked before the
    // field is read.
    if (fields.size() > 13 && !fields[13].empty())
      lower[std::stoul(fields[0], nullptr, 16)] = std::u32string(1, std::stoul(fields[13], nullptr, 16));
  }
  // If the file is missing or was misread, this says so directly, instead of a mismatch being
  // reported for the first capital letter.
  ASSERT_GT(lower.size(), 1000u);
  // Read second on purpose: its full mappings replace the single-character ones stored above.
  std::ifstream special(ucd + "SpecialCasing.txt");
  for (std::string line; std::getline(special, line);) {
    // Drops the trailing comment. Without a "#", find returns npos and the line stays whole.
    line = line.substr(0, line.find('#'));
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ';');) fields.push_back(std::string(trim(f)));
    // Field 4 holds a language or context condition when there is one. Skipping those lines
    // matches the rule that a capital sigma has one lowercase form wherever it stands.
    if (fields.size() < 4 || (fields.size() > 4 && !fields[4].empty())) continue;  // conditional
    std::u32string mapped;
    // The lowercase field can list several codes separated by spaces, such as "0069 0307" for
    // U+0130.
    std::stringstream codes(fields[1]);
    for (std::string code; codes >> code;) mapped.push_back(std::stoul(code, nullptr, 16));
    lower[std::stoul(fields[0], nullptr, 16)] = mapped;
  }

  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    auto it = lower.find(c);
    // Characters without an entry are checked as well, so a mapping that the data does not list is
    // caught too.
    const std::u32string expected = it == lower.end() ? std::u32string(1, c) : it->second;
    std::string one;
    append_utf8(one, c);
    ASSERT_EQ(decode_utf8(to_lower(one)), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
}

} // namespace
} // namespace lunso::base
