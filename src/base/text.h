#pragma once
// UTF-8 and Unicode helpers shared by every subsystem.
//
// Text is UTF-8 in std::string / std::string_view; a character is a Unicode scalar
// value (char32_t). Any byte sequence may be passed in: nothing here throws or fails.
// Input that is not valid UTF-8 is handled in one of two ways, stated per function:
//  - functions that answer a view of their input keep its bytes as they are;
//  - functions that build new text read the input as lossy_utf8 does, so each
//    maximal invalid subpart becomes one U+FFFD and the result is valid UTF-8.
// A NUL byte is an ordinary character (U+0000) everywhere.
//
// GLib's own helpers differ from the rules we need: g_utf8_validate refuses NUL,
// g_utf8_make_valid does not replace by maximal subparts, g_unichar_isspace is not
// White_Space, g_unichar_tolower misses some mappings and g_utf8_strdown depends on
// the locale. Use these instead.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::base {

// ---- UTF-8 ---------------------------------------------------------------------

// True when the bytes are well-formed UTF-8 (NUL bytes included).
bool is_valid_utf8(std::string_view bytes);

// The number of ASCII bytes (below 0x80) that begin the bytes. Long runs are looked at as wide
// as the processor allows.
std::size_t ascii_prefix(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that begins the bytes; 0 when it is ill-formed
// (or there are no bytes).
std::size_t utf8_sequence_length(std::string_view bytes);

// The bytes as valid UTF-8: each maximal invalid subpart (the longest start of a
// well-formed sequence, or else one byte) becomes exactly one U+FFFD. Valid input
// comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// The characters of the text, decoded as lossy_utf8 would.
std::u32string decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of c; a surrogate or a value above U+10FFFF is written
// as U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view chars);

// The number of characters, counting each invalid subpart as one (as lossy_utf8).
std::size_t count_chars(std::string_view text);

// The first n characters of the text (all of it when it is shorter), cut on a
// character boundary. Invalid subparts count as one character each and are kept.
std::string_view take_chars(std::string_view text, std::size_t n);

// The longest start of the text that holds at most `max_bytes` bytes and ends on a character
// boundary (invalid subparts count as one character each, as in take_chars).
std::string_view take_bytes(std::string_view text, std::size_t max_bytes);

// Outside text as a message may quote it: the text when it holds at most `max_chars`
// characters, else its first `max_chars` followed by "…", so that a message never grows with
// what a peer sent. Builds new text (invalid subparts become U+FFFD).
inline constexpr std::size_t kExcerptChars = 64;
std::string excerpt(std::string_view text, std::size_t max_chars = kExcerptChars);

// ---- Character classes ---------------------------------------------------------

// The Unicode White_Space property: U+0009-000D, 0020, 0085, 00A0, 1680,
// 2000-200A, 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t c);

// A control character (general category Cc): U+0000-001F and U+007F-009F.
bool is_control(char32_t c);

// ---- Numbers -------------------------------------------------------------------

// Decimal digits with an optional leading "+"; leading zeros are fine. Nothing when the text
// is anything else (empty, a sign alone, spaces, "-") or the value does not fit 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// ---- White space ---------------------------------------------------------------

// The text without White_Space characters at both ends / at the end.
// Views of the input: bytes that are not valid UTF-8 are kept (they are not white space).
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The length in bytes of the White_Space character that ends the text, 0 when it ends
// otherwise.
std::size_t white_space_suffix(std::string_view text);

// The non-empty pieces between White_Space characters, in order (views of the input).
std::vector<std::string_view> split_white_space(std::string_view text);

// The pieces of split_white_space joined with single spaces: runs of white space,
// line breaks included, become one space, and none is left at either end.
// Builds new text (invalid subparts become U+FFFD).
std::string collapse_white_space(std::string_view text);

// Takes the next line off the front of `rest`: a view without its line feed and a carriage
// return right before it. A last line without a line feed counts; nothing once `rest` is empty.
// A scan over the lines of a text holds no more than the one line.
std::optional<std::string_view> take_line(std::string_view& rest);

// ---- Case ----------------------------------------------------------------------

// Full Unicode lowercase mapping, character by character: the simple mappings of
// UnicodeData plus the unconditional ones of SpecialCasing, so one character may
// become several (U+0130 becomes "i" U+0307). No language or context rule applies:
// a capital sigma always becomes U+03C3, also at the end of a word.
std::string to_lower(std::string_view text);

// The first character of c's full lowercase mapping: one character for one, so a
// folded text keeps the length and the positions of the text it came from.
char32_t fold_chars(char32_t c);

// fold_chars applied to every character of the text (decoded as lossy_utf8 would).
std::u32string fold(std::string_view text);

// ASCII-only case: letters A-Z and a-z change, every other byte stays.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Byte-for-byte equality after folding only ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Decodes every "%" followed by two hexadecimal digits to its byte; anything else, including a
// malformed escape, stays as written. The result is bytes: callers decide what invalid UTF-8 means.
std::string percent_decode(std::string_view text);

} // namespace lunso::base
