#include "base/json_cursor.h"

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace lunso::base {
namespace {

bool is_white(unsigned char b) { return b == ' ' || b == '\n' || b == '\r' || b == '\t'; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

int hex_value(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Whether a checked number token reads as a finite double, as the full parser demands. The C
// locale's decimal point, whatever the process's locale.
bool finite_number(std::string_view token) {
  static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string owned(token);
  const double value = c_locale ? ::strtod_l(owned.c_str(), nullptr, c_locale) : ::strtod(owned.c_str(), nullptr);
  return std::isfinite(value);
}

} // namespace

std::size_t read_json_escape(const char* at, std::size_t left, std::string* out) {
  const auto* e = reinterpret_cast<const unsigned char*>(at);
  if (left < 2 || e[0] != '\\') return 0;
  char plain = 0;
  switch (e[1]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return 0;
  }
  if (e[1] != 'u') {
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
    : m_p(text.data()), m_end(text.size()), m_max_depth(max_depth) {
  skip_byte_order_mark();
}

JsonCursor::JsonCursor(int fd, std::size_t max_depth, std::size_t piece)
    : m_fd(fd), m_piece(std::max<std::size_t>(piece, 32)), m_eof(false), m_max_depth(max_depth) {
  m_buffer.reset(new char[m_piece]);
  m_p = m_buffer.get();
  skip_byte_order_mark();
}

void JsonCursor::skip_byte_order_mark() {
  // A byte order mark may open the text; a lead byte of one that is not whole refuses it.
  if (more(1) && static_cast<unsigned char>(m_p[0]) == 0xEF) {
    if (more(3) && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0) m_at = 3;
    else m_failed = true;
  }
}

bool JsonCursor::fail() {
  m_failed = true;
  return false;
}

// At least `want` bytes (a few) from the current place, when the text has them: the rest of
// the piece moves to the front of the buffer and the descriptor fills it up again.
bool JsonCursor::more(std::size_t want) {
  if (m_end - m_at >= want) return true;
  if (m_eof || m_failed) return false;
  if (m_copy) {
    m_copy->append(m_p + m_copy_at, m_at - m_copy_at);
    m_copy_at = 0;
  }
  char* buffer = m_buffer.get();
  const std::size_t kept = m_end - m_at;
  std::memmove(buffer, buffer + m_at, kept);
  m_at = 0;
  m_end = kept;
  while (m_end < want || (m_end < m_piece / 2 && !m_eof)) {
    const ssize_t got = ::read(m_fd, buffer + m_end, m_piece - m_end);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      m_eof = true;
      return fail();
    }
    if (got == 0) {
      m_eof = true;
      break;
    }
    m_end += static_cast<std::size_t>(got);
  }
  return m_end >= want;
}

void JsonCursor::skip_white() {
  for (;;) {
    const char* p = m_p;
    const std::size_t n = m_end;
    std::size_t i = m_at;
#if defined(__SSE2__)
    // Indented files hold long runs of spaces.
    if (i < n && is_white(static_cast<unsigned char>(p[i]))) {
      for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i white =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFF;
        if (other != 0) {
          m_at = i + static_cast<std::size_t>(__builtin_ctz(other));
          return;
        }
      }
    }
#endif
    while (i < n && is_white(static_cast<unsigned char>(p[i]))) ++i;
    m_at = i;
    if (i < n || !more(1)) return;
  }
}

JsonCursor::Kind JsonCursor::peek() {
  if (m_failed) return Kind::Bad;
  skip_white();
  if (at_end()) return Kind::Bad;
  const char c = m_p[m_at];
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f':
    case 'n': return Kind::Literal;
    default: return c == '-' || is_digit(static_cast<unsigned char>(c)) ? Kind::Number : Kind::Bad;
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
  skip_white();
  if (at_end()) return fail();
  if (m_p[m_at] == '}') {
    ++m_at;
    m_entered.pop_back();
    return false;
  }
  if (m_entered.back()) {
    if (m_p[m_at] != ',') return fail();
    ++m_at;
    skip_white();
  }
  m_entered.back() = true;
  if (next_byte() != '"') return fail();
  key.clear();
  if (!string(&key)) return false;
  skip_white();
  if (next_byte() != ':') return fail();
  ++m_at;
  return true;
}

bool JsonCursor::skip(std::string* raw) {
  if (m_failed) return false;
  if (m_entered.empty()) {
    if (m_started) return fail();
    m_started = true;
  }
  skip_white();
  if (raw) {
    raw->clear();
    m_copy = raw;
    m_copy_at = m_at;
  }
  const bool ok = value(m_entered.size());
  if (raw) {
    if (ok) raw->append(m_p + m_copy_at, m_at - m_copy_at);
    m_copy = nullptr;
  }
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
  skip_white();
  return at_end() || fail();
}

bool JsonCursor::value(std::size_t depth) {
  if (at_end()) return fail();
  switch (m_p[m_at]) {
    case '{': return container(depth, '}');
    case '[': return container(depth, ']');
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

bool JsonCursor::container(std::size_t depth, char close) {
  if (depth >= m_max_depth) return fail();
  const bool object = close == '}';
  ++m_at;
  skip_white();
  if (next_byte() == close) {
    ++m_at;
    return true;
  }
  for (;;) {
    if (object) {
      if (next_byte() != '"' || !string(nullptr)) return fail();
      skip_white();
      if (next_byte() != ':') return fail();
      ++m_at;
      skip_white();
    }
    if (!value(depth + 1)) return false;
    skip_white();
    if (at_end()) return fail();
    const char c = m_p[m_at++];
    if (c == close) return true;
    if (c != ',') return fail();
    skip_white();
  }
}

bool JsonCursor::literal(std::string_view word) {
  if (!more(word.size()) || std::memcmp(m_p + m_at, word.data(), word.size()) != 0) return fail();
  m_at += word.size();
  return true;
}

bool JsonCursor::number() {
  // The token is kept (numbers are short and few): a large one is read once more below.
  std::string token;
  auto digit_next = [&] { return is_digit(static_cast<unsigned char>(next_byte())); };
  auto take = [&] { token.push_back(m_p[m_at++]); };
  auto digits = [&] {
    std::size_t count = 0;
    for (; digit_next(); ++count) take();
    return count;
  };
  if (next_byte() == '-') take();
  if (!digit_next()) return fail();
  std::size_t whole_digits = 1;
  if (next_byte() == '0') take();
  else whole_digits = digits();
  if (next_byte() == '.') {
    take();
    if (digits() == 0) return fail();
  }
  bool exponent = false;
  if (next_byte() == 'e' || next_byte() == 'E') {
    exponent = true;
    take();
    if (next_byte() == '+' || next_byte() == '-') take();
    if (digits() == 0) return fail();
  }
  // Only an exponent or more than 308 digits before the point can pass the largest double.
  if ((exponent || whole_digits > 308) && !finite_number(token)) return fail();
  return true;
}

bool JsonCursor::string(std::string* out) {
  ++m_at;  // the opening quote
  for (;;) {
    const auto* p = reinterpret_cast<const unsigned char*>(m_p);
    const std::size_t n = m_end;
    std::size_t plain = m_at;
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the next quote, backslash, control byte or byte of a
    // longer character (the signed compare catches the last two at once).
    for (; plain + 16 <= n; plain += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + plain));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask != 0) {
        plain += static_cast<std::size_t>(__builtin_ctz(mask));
        break;
      }
    }
#endif
    while (plain < n && p[plain] != '"' && p[plain] != '\\' && p[plain] >= 0x20 && p[plain] < 0x80) ++plain;
    if (out) out->append(m_p + m_at, plain - m_at);
    m_at = plain;
    if (m_at >= m_end) {
      if (!more(1)) return fail();
      continue;  // the scan goes on in the next piece
    }
    const unsigned char b = static_cast<unsigned char>(m_p[m_at]);
    if (b == '"') {
      ++m_at;
      return true;
    }
    if (b < 0x20) return fail();
    if (b >= 0x80) {
      more(4);
      const std::size_t len = utf8_sequence_length(std::string_view(m_p + m_at, m_end - m_at));
      if (len == 0) return fail();
      if (out) out->append(m_p + m_at, len);
      m_at += len;
      continue;
    }
    // An escape: at most twelve bytes with a surrogate pair.
    more(12);
    const std::size_t used = read_json_escape(m_p + m_at, m_end - m_at, out);
    if (used == 0) return fail();
    m_at += used;
  }
}

} // namespace lunso::base
