#include "base/json_cursor.h"

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"
#include "base/text.h"

namespace lunso::base {
namespace {

// Room behind the buffer's text for its closing NUL and a sixteen-byte load that starts before it.
constexpr std::size_t kPad = 64;

// The largest double lies just below 2^1024 - 2^970, a whole number of 309 digits.
constexpr std::size_t kLargestDigits = 309;

#if !defined(__SSE2__)
bool is_white(unsigned char b) { return b == ' ' || b == '\n' || b == '\r' || b == '\t'; }
#endif
bool is_digit(char b) { return b >= '0' && b <= '9'; }

int hex_value(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Whether the whole number of 309 digits reads as a finite double. The C locale's reading,
// whatever the process's locale.
bool finite_whole(const char (&digits)[kLargestDigits]) {
  static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  char text[kLargestDigits + 1];
  std::memcpy(text, digits, kLargestDigits);
  text[kLargestDigits] = '\0';
  const double value = c_locale ? ::strtod_l(text, nullptr, c_locale) : ::strtod(text, nullptr);
  return std::isfinite(value);
}

// Eight bytes at a time: whether any of them is below 0x20, a quote or a backslash, the bytes
// a JSON string cannot hold as they are.
inline bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return (control | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'))) != 0;
}

// The end of the whole characters in [from, to): a character that `to` cuts is left out.
const char* whole_characters(const char* from, const char* to) {
  for (const char* q = to; q > from && to - q < 4;) {
    const auto b = static_cast<unsigned char>(*--q);
    if (b >= 0xC0) return q;
    if (b < 0x80) break;
  }
  return to;
}

// What the byte after a backslash makes of an escape: the character it stands for, kHexEscape
// for four hex digits, 0 for no escape.
constexpr char kHexEscape = 1;
struct EscapeTable {
  char of[256];
};
constexpr EscapeTable kEscapes = [] {
  EscapeTable t{};
  t.of[static_cast<unsigned char>('"')] = '"';
  t.of[static_cast<unsigned char>('\\')] = '\\';
  t.of[static_cast<unsigned char>('/')] = '/';
  t.of[static_cast<unsigned char>('b')] = '\b';
  t.of[static_cast<unsigned char>('f')] = '\f';
  t.of[static_cast<unsigned char>('n')] = '\n';
  t.of[static_cast<unsigned char>('r')] = '\r';
  t.of[static_cast<unsigned char>('t')] = '\t';
  t.of[static_cast<unsigned char>('u')] = kHexEscape;
  return t;
}();

#if defined(__SSE2__)
// The bytes of sixteen that end a run of a JSON string's plain text: a quote, a backslash or a
// byte below 0x20.
inline unsigned string_stops(__m128i v) {
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i below = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);  // v <= 0x1F
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(below, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))))));
}

// Where a walk over blocks of 64 bytes of a string's text ended: at a stop (`stopped`), or where
// fewer than 64 bytes of the buffer are left.
struct TextBlocks {
  const char* at;
  bool stopped;
};

// One block of 64 bytes of a string's text at `p` (`end` ends the buffer's text), given the masks
// of its quotes, backslashes and bytes below 0x20: where the text stops in it (the quote that ends
// the string, a control byte, or an escape other than one of two bytes, which is left to the
// caller), else nullptr and how far the text goes on in `next`. `two_byte` gives, of a mask of
// escaped bytes, those that are the letters of escapes of two bytes. Strings of prompts and pasted
// code hold an escape every few words: the escaped bytes are found by arithmetic on the masks
// rather than one by one.
template <typename TwoByte>
inline const char* text_block(const char* p, const char* end, std::uint64_t quotes, std::uint64_t backslashes,
                              std::uint64_t controls, const TwoByte& two_byte, std::ptrdiff_t& next) {
  constexpr std::uint64_t kOdd = 0xAAAAAAAAAAAAAAAAULL;  // the bits at odd places
  std::uint64_t escaped = 0;                               // the bytes behind an escaping backslash
  std::uint64_t escaping = 0;
  if (backslashes != 0) {
    // In each run of backslashes every second one escapes the byte behind it. Subtracting the
    // run's starts from a mask of odd places carries through each run and marks its end, the
    // escaped byte, by whether the run's length is odd.
    const std::uint64_t marks = (((backslashes << 1) | kOdd) - backslashes) ^ kOdd;
    escaped = marks ^ backslashes;
    escaping = marks & backslashes;
  }
  // The quote that ends the string or a control byte, the first one that is not escaped.
  const std::uint64_t first = (quotes | controls) & ~escaped;
  const std::uint64_t before = first != 0 ? (first & (0 - first)) - 1 : ~std::uint64_t{0};
  // The escapes before it other than those of two bytes are checked here: hex escapes, and a bad
  // one, which is left to the caller.
  const std::uint64_t letters = escaped & before;
  std::ptrdiff_t checked = 0;  // hex escapes are checked up to here (a surrogate pair's second half)
  for (std::uint64_t others = letters != 0 ? letters & ~two_byte(letters) : 0; others != 0; others &= others - 1) {
    const int at = __builtin_ctzll(others);
    if (at < checked) continue;
    const char* escape = p + at - 1;
    const std::size_t used = kEscapes.of[static_cast<unsigned char>(p[at])] == kHexEscape
                                 ? read_json_escape(escape, static_cast<std::size_t>(end - escape), nullptr)
                                 : 0;
    if (used == 0) return escape;
    checked = at - 1 + static_cast<std::ptrdiff_t>(used);
  }
  if (first != 0) return p + __builtin_ctzll(first);
  // A hex escape that reaches into the next block: the text goes on behind it.
  next = checked > 64 ? checked : 64;
  // An escape whose letter is the next block's first byte.
  if (checked <= 64 && (escaping >> 63) != 0) return p + 63;
  return nullptr;
}

// The letters of escapes of two bytes, one by one.
struct TwoByteLetters {
  const char* p;
  std::uint64_t operator()(std::uint64_t letters) const {
    std::uint64_t two_byte = 0;
    for (; letters != 0; letters &= letters - 1) {
      const int at = __builtin_ctzll(letters);
      two_byte |= static_cast<std::uint64_t>(kEscapes.of[static_cast<unsigned char>(p[at])] > kHexEscape) << at;
    }
    return two_byte;
  }
};

// The letters of escapes of two bytes, as a mask found beforehand.
struct TwoByteMask {
  std::uint64_t two_byte;
  std::uint64_t operator()(std::uint64_t letters) const { return letters & two_byte; }
};

TextBlocks text_blocks_sse2(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (std::ptrdiff_t next = 0; end - p >= 64; p += next) {
    std::uint64_t quotes = 0;
    std::uint64_t backslashes = 0;
    std::uint64_t controls = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto bits = [](__m128i m) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))); };
      quotes |= bits(_mm_cmpeq_epi8(v, quote)) << (16 * k);
      backslashes |= bits(_mm_cmpeq_epi8(v, backslash)) << (16 * k);
      controls |= bits(_mm_cmpeq_epi8(_mm_max_epu8(v, control), control)) << (16 * k);
    }
    if (const char* stop = text_block(p, end, quotes, backslashes, controls, TwoByteLetters{p}, next)) return {stop, true};
  }
  return {p, false};
}

#if defined(__x86_64__)
// The letters of escapes of two bytes as two tables of sixteen, indexed by a byte's high and low
// half (each high half of ASCII has its bit): made from kEscapes, so that both agree.
struct NibbleTables {
  alignas(32) std::uint8_t high[32];
  alignas(32) std::uint8_t low[32];
};
constexpr NibbleTables kTwoByteNibbles = [] {
  NibbleTables t{};
  for (int c = 0; c < 0x80; ++c) {
    if (kEscapes.of[c] <= kHexEscape) continue;
    for (int half = 0; half < 32; half += 16) {
      t.high[half + (c >> 4)] = static_cast<std::uint8_t>(1u << (c >> 4));
      t.low[half + (c & 0xF)] |= static_cast<std::uint8_t>(1u << (c >> 4));
    }
  }
  return t;
}();

#define LUNSO_AVX2 __attribute__((target("avx2")))
LUNSO_AVX2 inline std::uint64_t mask_of(__m256i first, __m256i second) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(first))) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(second))) << 32);
}
LUNSO_AVX2 inline __m256i below_0x20(__m256i v) {
  const __m256i control = _mm256_set1_epi8(0x1F);
  return _mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control);
}
// The bytes that are not letters of escapes of two bytes.
LUNSO_AVX2 inline __m256i not_two_byte_letters(__m256i v) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kTwoByteNibbles.high)),
                                           _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  const __m256i low = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kTwoByteNibbles.low)),
                                          _mm256_and_si256(v, nibble));
  return _mm256_cmpeq_epi8(_mm256_and_si256(high, low), _mm256_setzero_si256());
}

LUNSO_AVX2 TextBlocks text_blocks_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  for (std::ptrdiff_t next = 0; end - p >= 64; p += next) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const std::uint64_t quotes = mask_of(_mm256_cmpeq_epi8(v0, quote), _mm256_cmpeq_epi8(v1, quote));
    const std::uint64_t backslashes = mask_of(_mm256_cmpeq_epi8(v0, backslash), _mm256_cmpeq_epi8(v1, backslash));
    const std::uint64_t controls = mask_of(below_0x20(v0), below_0x20(v1));
    const std::uint64_t two_byte =
        backslashes != 0 ? ~mask_of(not_two_byte_letters(v0), not_two_byte_letters(v1)) : 0;
    if (const char* stop = text_block(p, end, quotes, backslashes, controls, TwoByteMask{two_byte}, next)) {
      return {stop, true};
    }
  }
  return {p, false};
}
#undef LUNSO_AVX2
#else
TextBlocks text_blocks_avx2(const char* p, const char* end) { return text_blocks_sse2(p, end); }
#endif
#endif

} // namespace

std::size_t json_plain_run(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step where the processor has the instructions (every x86-64 does).
  for (; i + 16 <= n; i += 16) {
    const unsigned hits = string_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
#endif
  for (std::uint64_t word; i + 8 <= n; i += 8) {
    std::memcpy(&word, p + i, 8);
    if (needs_escape(word)) break;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

std::size_t read_json_escape(const char* at, std::size_t left, std::string* out) {
  const auto* e = reinterpret_cast<const unsigned char*>(at);
  if (left < 2 || e[0] != '\\') return 0;
  const char plain = kEscapes.of[e[1]];
  if (plain == 0) return 0;
  if (plain != kHexEscape) {
    if (out) out->push_back(plain);
    return 2;
  }
  const auto code_at = [&](std::size_t from) -> long {
    if (from + 4 > left) return -1;
    long c = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(e[from + k]);
      if (h < 0) return -1;
      c = c * 16 + h;
    }
    return c;
  };
  long c = code_at(2);
  if (c < 0) return 0;
  std::size_t used = 6;
  if (c >= 0xD800 && c <= 0xDBFF) {
    // A high surrogate must be followed by an escaped low one.
    if (left < 8 || e[6] != '\\' || e[7] != 'u') return 0;
    const long low = code_at(8);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    used = 12;
    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
  } else if (c >= 0xDC00 && c <= 0xDFFF) {
    return 0;
  }
  if (out) append_utf8(*out, static_cast<char32_t>(c));
  return used;
}

JsonCursor::JsonCursor(std::string_view text, std::size_t max_depth)
    : m_piece(std::clamp<std::size_t>(text.size(), 32, 65536)), m_text(text), m_max_depth(max_depth) {
  skip_byte_order_mark();
}

JsonCursor::JsonCursor(int fd, std::size_t max_depth, std::size_t piece)
    : m_piece(std::max<std::size_t>(piece, 32)), m_fd(fd), m_max_depth(max_depth) {
  skip_byte_order_mark();
}

void JsonCursor::skip_byte_order_mark() {
  m_buffer = std::make_unique<char[]>(m_piece + kPad);
  m_p = m_buffer.get();
  // A byte order mark may open the text; a lead byte of one that is not whole refuses it.
  const char* p = m_p;
  if (more(p, 1) && static_cast<unsigned char>(*p) == 0xEF) {
    if (more(p, 3) && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) m_at = 3;
    else fail();
  }
}

bool JsonCursor::fail() {
  m_failed = true;
  return false;
}

// Appends what a read gives: from the descriptor, or from the text of a cursor over one (whose
// descriptor is -1). 0 at the end and on a failed read, which fails the walk.
std::size_t JsonCursor::fill(char* into, std::size_t room) {
  if (m_fd < 0) {
    const std::size_t n = std::min(room, m_text.size());
    std::memcpy(into, m_text.data(), n);
    m_text.remove_prefix(n);
    if (n == 0) m_eof = true;
    return n;
  }
  for (;;) {
    const ssize_t got = ::read(m_fd, into, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      m_eof = true;
      if (got < 0) fail();
      return 0;
    }
    return static_cast<std::size_t>(got);
  }
}

bool JsonCursor::more(const char*& p, std::size_t want) {
  const std::size_t at = static_cast<std::size_t>(p - m_p);
  if (m_end - at >= want) return true;
  if (m_eof || m_failed) return false;
  if (m_copy) {
    // The part of the copied value that leaves the buffer, unless the value is too long.
    const std::size_t n = at - m_copy_at;
    if (m_copy->size() + n > m_copy_max) {
      m_cut = true;
      std::string().swap(*m_copy);
      m_copy = nullptr;
    } else {
      m_copy->append(m_p + m_copy_at, n);
    }
  }
  // A character that the last read cut stays too, to be checked whole.
  const std::size_t from = std::min(at, m_checked);
  const std::size_t kept = m_end - from;
  std::memmove(m_p, m_p + from, kept);
  m_end = kept;
  m_checked -= from;
  const std::size_t offset = at - from;  // where p's byte stands now
  m_copy_at = offset;
  while (m_end - offset < want || (m_end < m_piece / 2 && !m_eof)) {
    const std::size_t got = fill(m_p + m_end, m_piece - m_end);
    if (got == 0) break;
    m_end += got;
    m_read += got;
  }
  // The whole text must be UTF-8 (outside strings only ASCII passes anyway): checked in bulk
  // as it arrives, so that the scans need not look at characters.
  const char* end = m_p + m_end;
  const char* upto = m_eof ? end : whole_characters(m_p + m_checked, end);
  if (!is_valid_utf8(std::string_view(m_p + m_checked, static_cast<std::size_t>(upto - (m_p + m_checked))))) fail();
  m_checked = static_cast<std::size_t>(upto - m_p);
  m_p[m_end] = '\0';
  p = m_p + offset;
  return m_end - offset >= want && !m_failed;
}

// Whitespace from `p` on, across reads; the first other byte, or the end of the text (where
// the NUL behind the buffer's text stands).
inline const char* JsonCursor::white(const char* p) {
  if (static_cast<unsigned char>(*p) > ' ') return p;
  return white_run(p);
}

const char* JsonCursor::white_run(const char* p) {
  for (;;) {
#if defined(__SSE2__)
    // Indented files hold long runs of spaces. The NUL at the end stops the loads in time.
    for (;;) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i white =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
      const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFF;
      if (other != 0) {
        p += __builtin_ctz(other);
        break;
      }
      p += 16;
    }
#else
    while (is_white(static_cast<unsigned char>(*p))) ++p;
#endif
    if (p != m_p + m_end || !more(p, 1)) return p;
  }
}

JsonCursor::Kind JsonCursor::peek() {
  if (m_failed) return Kind::Bad;
  const char* p = white(here());
  m_at = static_cast<std::size_t>(p - m_p);
  if (m_at == m_end) return Kind::Bad;
  switch (*p) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f':
    case 'n': return Kind::Literal;
    default: return *p == '-' || is_digit(*p) ? Kind::Number : Kind::Bad;
  }
}

bool JsonCursor::enter_object() {
  if (m_entered.empty() && m_started) return fail();  // a second value at the top
  if (peek() != Kind::Object || m_entered.size() >= m_max_depth) return fail();
  m_started = true;
  ++m_at;
  m_entered.push_back(false);
  return true;
}

bool JsonCursor::next_member(std::string& key) {
  if (m_failed || m_entered.empty()) return fail();
  m_cut = false;
  const char* p = white(here());
  if (*p == '}') {
    m_at = static_cast<std::size_t>(p + 1 - m_p);
    m_entered.pop_back();
    return false;
  }
  if (m_entered.back()) {
    if (*p != ',') return fail();
    p = white(p + 1);
  }
  m_entered.back() = true;
  if (*p != '"') return fail();
  key.clear();
  p = string(p, &key, kMaxKey);
  if (!p) return false;
  p = white(p);
  if (*p != ':') return fail();
  m_at = static_cast<std::size_t>(p + 1 - m_p);
  return !m_failed;
}

bool JsonCursor::skip(std::string* raw, std::size_t max_raw) {
  if (m_failed) return false;
  m_cut = false;
  if (m_entered.empty()) {
    if (m_started) return fail();
    m_started = true;
  }
  m_at = static_cast<std::size_t>(white(here()) - m_p);
  // The text before the buffer's first byte has left it.
  m_skipped_begin = m_read - m_end + m_at;
  if (raw) {
    raw->clear();
    m_copy = raw;
    m_copy_at = m_at;
    m_copy_max = max_raw;
  }
  const bool ok = value(m_entered.size());
  if (std::string* copy = std::exchange(m_copy, nullptr)) {
    // The rest of the value's text, still in the buffer.
    if (ok && copy->size() + (m_at - m_copy_at) > max_raw) {
      m_cut = true;
      std::string().swap(*copy);
    } else if (ok) {
      copy->append(m_p + m_copy_at, m_at - m_copy_at);
    }
  }
  if (raw && !ok) raw->clear();
  m_skipped_end = m_read - m_end + m_at;
  return ok;
}

bool JsonCursor::finish() {
  std::string key;
  while (!m_failed && !m_entered.empty()) {
    while (next_member(key)) {
      if (!skip()) break;
    }
  }
  if (!m_failed && !m_started) skip();
  if (m_failed) return false;
  const char* p = white(here());
  m_at = static_cast<std::size_t>(p - m_p);
  return (m_at == m_end && !m_failed) || fail();
}

// One value from m_at on, with the containers in it walked in a loop rather than by recursion:
// `depth` containers are open around it. A read that fails on the way (a piece that is not
// UTF-8) fails the value even where the scan went on.
bool JsonCursor::value(std::size_t depth) {
  m_open.clear();
  const char* p = white(here());

expect_value:  // p at the first byte of a value
  switch (*p) {
    case '{':
    case '[':
      if (depth + m_open.size() >= m_max_depth) return fail();
      m_open.push_back(*p == '{' ? '}' : ']');
      p = white(p + 1);
      if (*p == m_open.back()) {
        m_open.pop_back();
        ++p;
        goto after_value;
      }
      if (m_open.back() == '}') goto member;
      goto expect_value;
    case '"':
      p = string(p, nullptr, 0);
      break;
    case 't':
      p = literal(p, "true");
      break;
    case 'f':
      p = literal(p, "false");
      break;
    case 'n':
      p = literal(p, "null");
      break;
    default:
      p = number(p);
      break;
  }
  if (!p) return false;

after_value:  // p just behind a value
  if (m_open.empty()) {
    m_at = static_cast<std::size_t>(p - m_p);
    return !m_failed;
  }
  p = white(p);
  if (*p == ',') {
    p = white(p + 1);
    if (m_open.back() == ']') goto expect_value;
    goto member;
  }
  if (*p != m_open.back()) return fail();
  m_open.pop_back();
  ++p;
  goto after_value;

member:  // p at the first byte of a member of an object
  if (*p != '"') return fail();
  p = string(p, nullptr, 0);
  if (!p) return false;
  p = white(p);
  if (*p != ':') return fail();
  p = white(p + 1);
  goto expect_value;
}

const char* JsonCursor::literal(const char* p, std::string_view word) {
  more(p, word.size());
  if (m_end - static_cast<std::size_t>(p - m_p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    fail();
    return nullptr;
  }
  return p + word.size();
}

// The number at `p`, checked as the full reader reads it: the grammar, and a value within the
// double's range. Only its first 309 significant digits are kept, whatever its length: they
// decide whether it passes the largest double when its leading digit stands at 10^308.
const char* JsonCursor::number(const char* p) {
  char lead[kLargestDigits];
  std::size_t kept = 0;
  bool nonzero = false;        // a digit other than 0 was seen
  std::size_t whole = 0;       // digits before the point, when the first is not 0
  std::size_t zeros = 0;       // 0 digits after "0." before the first other digit
  auto digits = [&](auto take) {
    std::size_t count = 0;
    for (;;) {
      while (is_digit(*p)) {
        take(*p);
        ++p;
        ++count;
      }
      if (p != m_p + m_end || !more(p, 1)) return count;
    }
  };
  auto keep = [&](char d) {
    if (!nonzero && d == '0') {
      ++zeros;
      return;
    }
    nonzero = true;
    if (kept < kLargestDigits) lead[kept++] = d;
  };
  auto bad = [&] {
    fail();
    return nullptr;
  };

  if (*p == '-') {
    ++p;
    more(p, 1);
  }
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    whole = digits(keep);
  } else {
    return bad();
  }
  more(p, 1);
  if (*p == '.') {
    ++p;
    if (digits(keep) == 0) return bad();
  }
  more(p, 1);
  if (*p != 'e' && *p != 'E') {
    // Up to 308 digits before the point stay below the largest double, whatever follows.
    if (whole <= kLargestDigits - 1) return p;
    if (whole > kLargestDigits) return bad();
  }
  std::int64_t exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    more(p, 1);
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const std::size_t count = digits([&](char d) {
      exponent = std::min<std::int64_t>(exponent * 10 + (d - '0'), std::int64_t{1} << 40);
    });
    if (count == 0) return bad();
    if (negative) exponent = -exponent;
  }
  if (!nonzero) return p;  // zero, however written
  // The power of ten of the leading significant digit.
  const std::int64_t power =
      exponent + (whole > 0 ? static_cast<std::int64_t>(whole) - 1 : -static_cast<std::int64_t>(zeros) - 1);
  if (power < static_cast<std::int64_t>(kLargestDigits) - 1) return p;
  if (power > static_cast<std::int64_t>(kLargestDigits) - 1) return bad();
  std::fill(lead + kept, lead + kLargestDigits, '0');
  return finite_whole(lead) ? p : bad();
}

// The first byte from `p` on that ends a run of a string's plain text: a quote, a backslash or
// a byte below 0x20 (the NUL behind the buffer's text at the latest).
inline const char* JsonCursor::plain_text(const char* p) const {
#if defined(__SSE2__)
  for (;;) {
    const unsigned hits = string_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 16;
  }
#else
  return p + json_plain_run(p, static_cast<std::size_t>(m_p + m_end - p));
#endif
}

// As plain_text, but passing the escapes of two bytes as well: the first byte from `p` on that
// ends the string, begins another escape (also a bad one) or is below 0x20. Strings of prompts
// and pasted code hold an escape every few words, so the text is taken 64 bytes at a time, with
// the escaped bytes found by arithmetic on the bit masks of backslashes rather than one by one.
const char* JsonCursor::plain_text_and_escapes(const char* p) const {
  const char* end = m_p + m_end;
#if defined(__SSE2__)
  // Most strings are keys and short texts: done within sixteen bytes.
  const unsigned hits = string_stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  if (hits != 0 && p[__builtin_ctz(hits)] == '"') return p + __builtin_ctz(hits);
  const TextBlocks blocks = use_avx2() ? text_blocks_avx2(p, end) : text_blocks_sse2(p, end);
  if (blocks.stopped) return blocks.at;
  p = blocks.at;
#endif
  for (;;) {
    p = plain_text(p);
    if (*p != '\\' || kEscapes.of[static_cast<unsigned char>(p[1])] <= kHexEscape) return p;
    p += 2;
  }
}

const char* JsonCursor::string(const char* p, std::string* out, std::size_t max_out) {
  auto keep = [&](const char* from, std::size_t n) {
    const std::size_t room = max_out - std::min(max_out, out->size());
    if (n > room) m_cut = true;
    out->append(from, std::min(n, room));
  };
  ++p;  // the opening quote
  for (;;) {
    const char* run = p;
    if (out) {
      p = plain_text(p);
      keep(run, static_cast<std::size_t>(p - run));
    } else {
      p = plain_text_and_escapes(p);
    }
    if (*p == '"') return p + 1;
    const char* at = p;  // kept apart from `p`, which then stays in a register
    if (*p == '\\') {
      const char plain = kEscapes.of[static_cast<unsigned char>(p[1])];
      if (plain > kHexEscape) {
        if (out) keep(&plain, 1);
        p += 2;
        continue;
      }
      // A hex escape, at most twelve bytes with a surrogate pair, or none.
      more(at, 12);
      std::string code;
      const std::size_t used = read_json_escape(at, m_end - static_cast<std::size_t>(at - m_p), out ? &code : nullptr);
      if (used == 0) {
        fail();
        return nullptr;
      }
      if (out) keep(code.data(), code.size());
      p = at + used;
      continue;
    }
    if (p != m_p + m_end || !more(at, 1)) {
      fail();  // a control byte, or the end of the text
      return nullptr;
    }
    p = at;
  }
}

} // namespace lunso::base
