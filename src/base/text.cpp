#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"

namespace lunso::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

struct SpecialLower {
  char32_t code;
  std::uint8_t count;
  char32_t chars[3];
};

#include "base/unicode_data.inc"

// One step of the decoder: the character, the bytes it took, and whether they were
// a well-formed sequence. An ill-formed step covers one maximal invalid subpart:
// the longest start of a well-formed sequence (Unicode table 3-7), or else one byte.
struct Step {
  char32_t c;
  std::size_t len;
  bool valid;
};

inline Step decode_one(const unsigned char* p, std::size_t n) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // shorter forms are overlong
    else if (b0 == 0xED) hi = 0x9F;  // ED A0.. would be a surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};  // continuation byte, C0, C1, F5..FF
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return {kReplacement, i, false};
    const unsigned b = p[i];
    if (b < lo || b > hi) return {kReplacement, i, false};
    c = (c << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {c, need + 1, true};
}

inline const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

#if defined(__x86_64__)
// The ASCII bytes that begin p[0..n), 128 a step, where the processor has AVX2: either the
// offset of the first byte above 0x7F, or a point less than 32 bytes before the end with only
// ASCII before it.
__attribute__((target("avx2"))) std::size_t ascii_prefix_avx2(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const auto* v = reinterpret_cast<const __m256i*>(p + i);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                                        _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
    if (_mm256_movemask_epi8(any) != 0) break;
  }
  for (; i + 32 <= n; i += 32) {
    const auto high = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i))));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
  }
  return i;
}

#endif

// Length of the run of ASCII bytes starting at i.
inline std::size_t ascii_run(const unsigned char* p, std::size_t i, std::size_t n) {
  const std::size_t start = i;
#if defined(__SSE2__)
  // Sixteen bytes a step where the processor has the instructions (every x86-64 does).
  for (std::size_t step = 0; i + 16 <= n; i += 16, ++step) {
#if defined(__x86_64__)
    // Runs between characters beyond ASCII are mostly short; one that lasts four steps goes on
    // wider where the processor allows.
    if (step == 4 && n - i >= 128 && use_avx2()) {
      i += ascii_prefix_avx2(p + i, n - i);
      if (i + 16 > n) break;
    }
#endif
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high))) - start;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i - start;
}

#if defined(__x86_64__)
// The tables of the AVX2 validator below: each byte's nibbles and those of the byte before it
// index the errors they may take part in (the lookup algorithm of Keiser and Lemire).
constexpr std::uint8_t kTooShort = 1 << 0;      // a lead or ASCII byte where a continuation must be
constexpr std::uint8_t kTooLong = 1 << 1;       // a continuation behind ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // above U+10FFFF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5.. 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation behind a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
constexpr std::uint8_t kBig = kCarry | kTooLarge | kTooLarge1000;

// Sixteen entries, once for each half of a 256-bit register.
struct LookupTable {
  alignas(32) std::uint8_t bytes[32];
};
constexpr LookupTable twice(const std::uint8_t (&v)[16]) {
  LookupTable t{};
  for (int i = 0; i < 16; ++i) t.bytes[i] = t.bytes[i + 16] = v[i];
  return t;
}
constexpr LookupTable kByte1High = twice({kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                                          kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts,
                                          kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                                          kTooShort | kTooLarge | kTooLarge1000 | kOverlong4});
constexpr LookupTable kByte1Low = twice({kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                                         kCarry, kCarry | kTooLarge, kBig, kBig, kBig, kBig, kBig, kBig, kBig, kBig,
                                         kBig | kSurrogate, kBig, kBig});
constexpr LookupTable kByte2High =
    twice({kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
           kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
           kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
           kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
           kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort});
// A block's last three bytes above these leave a character open: a 4-, 3- or 2-byte lead
// standing too near its end.
constexpr LookupTable kOpenAtEnd = {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                     255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                     255, 255, 255, 255, 255, 255, 255, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1}};

#define LUNSO_AVX2 __attribute__((target("avx2"))) inline
LUNSO_AVX2 __m256i load_table(const LookupTable& t) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(t.bytes)); }
LUNSO_AVX2 __m256i high_nibbles(__m256i v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }
LUNSO_AVX2 __m256i low_nibbles(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi8(0x0F)); }

// A start of the bytes that is well-formed and ends on a character boundary, found 32 bytes at
// a time. It stops at the first block with an error, or before the last partial block; the
// caller decodes from there on.
__attribute__((target("avx2"))) std::size_t valid_prefix_avx2(const unsigned char* p, std::size_t n) {
  const __m256i byte1_high = load_table(kByte1High);
  const __m256i byte1_low = load_table(kByte1Low);
  const __m256i byte2_high = load_table(kByte2High);
  const __m256i open_at_end = load_table(kOpenAtEnd);
  __m256i previous = _mm256_setzero_si256();
  __m256i open = _mm256_setzero_si256();  // the previous block left a character open
  std::size_t good = 0;
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i error;
    if (_mm256_movemask_epi8(input) == 0) {
      error = open;
      open = _mm256_setzero_si256();
    } else {
      // The bytes one, two and three places before each byte, across the two blocks.
      const __m256i behind = _mm256_permute2x128_si256(previous, input, 0x21);
      const __m256i prev1 = _mm256_alignr_epi8(input, behind, 15);
      const __m256i prev2 = _mm256_alignr_epi8(input, behind, 14);
      const __m256i prev3 = _mm256_alignr_epi8(input, behind, 13);
      const __m256i special = _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(byte1_high, high_nibbles(prev1)),
                                                                _mm256_shuffle_epi8(byte1_low, low_nibbles(prev1))),
                                               _mm256_shuffle_epi8(byte2_high, high_nibbles(input)));
      // A byte two places behind a 3- or 4-byte lead, or three behind a 4-byte one, must be a
      // continuation: exactly where "two continuations" is no error.
      const __m256i must_continue = _mm256_and_si256(
          _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                          _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)))),
          _mm256_set1_epi8(static_cast<char>(0x80)));
      error = _mm256_xor_si256(must_continue, special);
      open = _mm256_subs_epu8(input, open_at_end);
    }
    previous = input;
    if (!_mm256_testz_si256(error, error)) break;
    if (_mm256_testz_si256(open, open)) good = i + 32;
  }
  return good;
}
#undef LUNSO_AVX2
#endif

// Offset of the first ill-formed byte, or the size when the text is valid.
std::size_t valid_prefix(std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (n >= 64 && use_avx2()) i = valid_prefix_avx2(p, n);
#endif
  while (i < n) {
    i += ascii_run(p, i, n);
    if (i >= n) break;
    const Step s = decode_one(p + i, n - i);
    if (!s.valid) return i;
    i += s.len;
  }
  return n;
}

void append_lossy(std::string& out, std::string_view bytes) {
  const unsigned char* p = bytes_of(bytes);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t good = valid_prefix(bytes.substr(i));
    out.append(bytes.data() + i, good);
    i += good;
    if (i >= n) break;
    const Step s = decode_one(p + i, n - i);
    append_utf8(out, kReplacement);
    i += s.len;
  }
}

constexpr char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c < kLowerRuns[0].first || c > std::end(kLowerRuns)[-1].last) return c;
  // The runs do not overlap, so only the last one starting at or before c can hold it.
  const LowerRun* run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                         [](char32_t v, const LowerRun& r) { return v < r.first; });
  --run;
  if (c > run->last || (c - run->first) % run->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

const SpecialLower* special_lower(char32_t c) {
  const SpecialLower* it = std::lower_bound(std::begin(kSpecialLower), std::end(kSpecialLower), c,
                                            [](const SpecialLower& s, char32_t v) { return s.code < v; });
  return (it != std::end(kSpecialLower) && it->code == c) ? it : nullptr;
}

constexpr bool is_ascii_white_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }


// Decodes as lossy_utf8 would, passing each character through map. Writes straight
// into the result (never more characters than bytes), with a short path for ASCII.
template <typename Map>
std::u32string decode_with(std::string_view bytes, Map map) {
  std::u32string out;
  out.resize_and_overwrite(bytes.size(), [&](char32_t* dst, std::size_t) {
    const unsigned char* p = bytes_of(bytes);
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t k = 0;
    while (i < n) {
      if (p[i] < 0x80) {
        dst[k++] = map(static_cast<char32_t>(p[i++]));
        continue;
      }
      const Step s = decode_one(p + i, n - i);
      dst[k++] = map(s.c);
      i += s.len;
    }
    return k;
  });
  return out;
}

} // namespace

// ---- UTF-8 ---------------------------------------------------------------------

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::size_t ascii_prefix(std::string_view bytes) { return ascii_run(bytes_of(bytes), 0, bytes.size()); }

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const Step step = decode_one(bytes_of(bytes), bytes.size());
  return step.valid ? step.len : 0;
}

std::string lossy_utf8(std::string_view bytes) {
  const std::size_t good = valid_prefix(bytes);
  if (good == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes.data(), good);
  append_lossy(out, bytes.substr(good));
  return out;
}

std::u32string decode_utf8(std::string_view bytes) {
  return decode_with(bytes, [](char32_t c) { return c; });
}

void append_utf8(std::string& out, char32_t c) {
  if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::size_t count_chars(std::string_view text) {
  const unsigned char* p = bytes_of(text);
  const std::size_t n = text.size();
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = ascii_run(p, i, n);
    count += run;
    i += run;
    if (i >= n) break;
    i += decode_one(p + i, n - i).len;
    ++count;
  }
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  const unsigned char* p = bytes_of(text);
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < text.size(); ++taken)
    i += p[i] < 0x80 ? 1 : decode_one(p + i, text.size() - i).len;
  return text.substr(0, i);
}

std::string_view take_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const unsigned char* p = bytes_of(text);
  std::size_t i = 0;
  for (;;) {
    const std::size_t len = p[i] < 0x80 ? 1 : decode_one(p + i, text.size() - i).len;
    if (i + len > max_bytes) return text.substr(0, i);
    i += len;
  }
}

std::string excerpt(std::string_view text, std::size_t max_chars) {
  const std::string_view head = take_chars(text, max_chars);
  std::string out = lossy_utf8(head);
  if (head.size() < text.size()) out += "\u2026";
  return out;
}

// ---- Character classes ---------------------------------------------------------

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// ---- White space ---------------------------------------------------------------

// Matching the encoded bytes from the end is exact: a lead byte never continues
// another sequence, so these bytes decode the same way when read from the front.
std::size_t white_space_suffix(std::string_view t) {
  const unsigned char* p = bytes_of(t);
  const std::size_t n = t.size();
  if (n == 0) return 0;
  const unsigned char last = p[n - 1];
  if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
  if (n >= 2 && p[n - 2] == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (n >= 3) {
    const unsigned char a = p[n - 3];
    const unsigned char b = p[n - 2];
    if (a == 0xE1 && b == 0x9A && last == 0x80) return 3;  // U+1680
    if (a == 0xE2 && b == 0x80 && (last <= 0x8A || last == 0xA8 || last == 0xA9 || last == 0xAF))
      return 3;  // U+2000-200A, 2028, 2029, 202F (last >= 0x80 is known)
    if (a == 0xE2 && b == 0x81 && last == 0x9F) return 3;  // U+205F
    if (a == 0xE3 && b == 0x80 && last == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string_view trim_end(std::string_view text) {
  while (std::size_t len = white_space_suffix(text)) text.remove_suffix(len);
  return text;
}

std::string_view trim(std::string_view text) {
  const unsigned char* p = bytes_of(text);
  std::size_t i = 0;
  while (i < text.size()) {
    const Step s = decode_one(p + i, text.size() - i);
    if (!s.valid || !is_white_space(s.c)) break;
    i += s.len;
  }
  return trim_end(text.substr(i));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  const unsigned char* p = bytes_of(text);
  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const Step s = decode_one(p + i, n - i);
    if (s.valid && is_white_space(s.c)) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + s.len;
    }
    i += s.len;
  }
  if (n > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    append_lossy(out, piece);
  }
  return out;
}

std::optional<std::string_view> take_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  if (end == std::string_view::npos) {
    rest = {};
    return line;
  }
  rest.remove_prefix(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// ---- Case ----------------------------------------------------------------------

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const unsigned char* p = bytes_of(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(p[i++])));
      continue;
    }
    const Step s = decode_one(p + i, n - i);
    i += s.len;
    if (const SpecialLower* special = special_lower(s.c)) {
      for (std::uint8_t k = 0; k < special->count; ++k) append_utf8(out, special->chars[k]);
    } else {
      append_utf8(out, simple_lower(s.c));
    }
  }
  return out;
}

char32_t fold_chars(char32_t c) {
  if (c < 0x80) return simple_lower(c);
  if (const SpecialLower* special = special_lower(c)) return special->chars[0];
  return simple_lower(c);
}

std::u32string fold(std::string_view text) {
  return decode_with(text, [](char32_t c) { return c < 0x80 ? simple_lower(c) : fold_chars(c); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// ---- Numbers -------------------------------------------------------------------

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

} // namespace lunso::base
