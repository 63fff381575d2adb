#include "desktop/workspace/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/beneath.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/workspace/resolve.h"

namespace lunso::workspace {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The kinds whose text is read, sorted for a binary search.
constexpr std::array<std::string_view, 48> kSearchExtensions = {
    "bash", "bib", "c", "cc", "cjs", "cpp", "cs", "css", "csv", "cts", "cxx", "go", "h", "hh",
    "hpp", "htm", "html", "hxx", "java", "js", "json", "jsonc", "jsx", "kt", "m", "markdown", "md",
    "mjs", "mts", "php", "ps1", "py", "pyw", "r", "rb", "rs", "sh", "sql", "swift", "tex", "toml",
    "ts", "tsv", "tsx", "txt", "yaml", "yml", "zsh",
};
static_assert(std::is_sorted(kSearchExtensions.begin(), kSearchExtensions.end()));

// ---- Folding -----------------------------------------------------------------------

// The fold of every character of the Basic Multilingual Plane, built once. Every lowercase
// mapping of a BMP character stays in the BMP; a 0 entry (other than for U+0000) would send
// the character to the general rule.
const char16_t* bmp_fold_table() {
  static const std::unique_ptr<char16_t[]> table = [] {
    auto t = std::make_unique<char16_t[]>(0x10000);
    for (char32_t c = 0; c < 0x10000; ++c) {
      const char32_t f = base::fold_chars(c);
      t[c] = f < 0x10000 ? static_cast<char16_t>(f) : 0;
    }
    return t;
  }();
  return table.get();
}

inline char32_t fold_one(const char16_t* table, char32_t c) {
  if (c < 0x10000) {
    const char16_t f = table[c];
    if (f != 0 || c == 0) return f;
  }
  return base::fold_chars(c);
}

inline std::size_t put_utf8(char* dst, char32_t c) {
  if (c < 0x80) {
    dst[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (c >> 6));
    dst[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    dst[0] = static_cast<char>(0xE0 | (c >> 12));
    dst[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  dst[0] = static_cast<char>(0xF0 | (c >> 18));
  dst[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  dst[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  dst[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Eight ASCII bytes with A-Z lowercased (no byte has its high bit set).
inline std::uint64_t lower8(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  const std::uint64_t ge_a = w + ones * (0x80 - 'A');
  const std::uint64_t gt_z = w + ones * (0x7F - 'Z');
  const std::uint64_t upper = ge_a & ~gt_z & (ones * 0x80);
  return w | (upper >> 2);
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

#if defined(__SSE2__)
// The bits of the bytes among sixteen that begin a character (all but 0x80-0xBF).
inline unsigned char_starts16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(0xBF)))));
}
#endif

// Characters in a UTF-8 text (valid input).
std::size_t chars_in(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) n += static_cast<std::size_t>(__builtin_popcount(char_starts16(s.data() + i)));
#endif
  for (; i < s.size(); ++i) n += !is_continuation(static_cast<unsigned char>(s[i]));
  return n;
}

// Byte offset of the character with index `index` (the size when the text is shorter).
std::size_t byte_of_char(std::string_view s, std::size_t index) {
  std::size_t seen = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Whole blocks whose characters all come before the one looked for.
  for (; i + 16 <= s.size(); i += 16) {
    const auto here = static_cast<std::size_t>(__builtin_popcount(char_starts16(s.data() + i)));
    if (seen + here > index) break;
    seen += here;
  }
#endif
  for (; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (seen == index) return i;
    ++seen;
  }
  return s.size();
}

bool searchable_extension(std::string_view rel) {
  const std::size_t dot = rel.rfind('.');
  if (dot == npos) return false;
  const std::string_view ext = rel.substr(dot + 1);
  const bool ascii = std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    if (ext.size() > 8) return false;
    char lowered[8];
    for (std::size_t i = 0; i < ext.size(); ++i) lowered[i] = base::ascii_lower(ext[i]);
    return is_search_extension(std::string_view(lowered, ext.size()));
  }
  // Some characters lowercase to ASCII letters (the Kelvin sign to "k").
  return is_search_extension(base::to_lower(ext));
}

// Milliseconds since the epoch of a modification time; 0 before the epoch.
std::uint64_t millis_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

} // namespace

// ---- Records ------------------------------------------------------------------------

base::Json to_json(const FileHit& hit) {
  base::Json out = base::Json::object();
  out["path"] = hit.path;
  out["title"] = hit.title;
  out["modified"] = hit.modified;
  out["size"] = hit.size;
  out["score"] = hit.score;
  base::Json matched = base::Json::array();
  for (const std::string& term : hit.matched) matched.push_back(term);
  out["matched"] = std::move(matched);
  out["snippet"] = hit.snippet;
  return out;
}

base::Json to_json(const Searched& searched) {
  base::Json hits = base::Json::array();
  for (const FileHit& hit : searched.hits) hits.push_back(to_json(hit));
  base::Json out = base::Json::object();
  out["hits"] = std::move(hits);
  out["partial"] = searched.partial;
  out["searched"] = searched.searched;
  return out;
}

// ---- Terms and small rules -------------------------------------------------------------

namespace {

#if defined(__SSE2__)
// Sixteen bytes with A-Z lowercased; bytes with the high bit set are left alone.
inline __m128i lower16(__m128i v) {
  const __m128i upper =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

// Bytes of the ASCII run at p[i..n), folded into dst: the run's length. May write up to 15
// bytes past the run (never past dst + (n - i)), which the caller overwrites.
inline std::size_t fold_ascii_run(const unsigned char* p, std::size_t i, std::size_t n, char* dst) {
  const std::size_t start = i;
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (i - start)), lower16(v));
    const int high = _mm_movemask_epi8(v);
    if (high != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
    w = lower8(w);
    std::memcpy(dst + (i - start), &w, 8);
    i += 8;
  }
  while (i < n && p[i] < 0x80) {
    dst[i - start] = base::ascii_lower(static_cast<char>(p[i]));
    ++i;
  }
  return i - start;
}

// Bytes of the ASCII run at p[i..n).
inline std::size_t ascii_run(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Runs between characters beyond ASCII are mostly short: one step here settles them.
  if (n - i >= 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high != 0) return static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  return base::ascii_prefix(std::string_view(reinterpret_cast<const char*>(p + i), n - i));
}

// With `kFold`, fold_valid_into; without, only its check and count, nothing written (dst may
// be null).
template <bool kFold>
std::optional<std::size_t> scan_utf8(const unsigned char* p, std::size_t n, char* dst, bool& ascii,
                                     std::size_t* chars) {
  const char16_t* table = bmp_fold_table();
  std::size_t i = 0;
  std::size_t k = 0;
  std::size_t wide = 0;       // characters of two to four bytes
  std::size_t wide_bytes = 0;  // and their bytes
  while (i < n) {
    const std::size_t run = kFold ? fold_ascii_run(p, i, n, dst + k) : ascii_run(p, i, n);
    i += run;
    k += run;
    if (i >= n) break;
    ascii = false;
    // One character of two to four bytes, with the bounds of well-formed UTF-8: no overlong
    // forms, surrogates or values above U+10FFFF.
    const unsigned b = p[i];
    std::size_t len;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    char32_t c;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      else if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      else if (b == 0xF4) hi = 0x8F;
    } else {
      return std::nullopt;
    }
    if (len > n - i) return std::nullopt;
    for (std::size_t j = 1; j < len; ++j) {
      const unsigned t = p[i + j];
      if (t < lo || t > hi) return std::nullopt;
      c = (c << 6) | (t & 0x3F);
      lo = 0x80;
      hi = 0xBF;
    }
    if constexpr (kFold) {
      k += put_utf8(dst + k, fold_one(table, c));
    } else {
      (void)table;
    }
    i += len;
    ++wide;
    wide_bytes += len;
  }
  if (chars != nullptr) *chars = n - wide_bytes + wide;
  return k;
}

// The fold of the valid UTF-8 text p[0..n) written to dst, which has room for n + n / 2 + 4
// bytes (a folded character takes at most 3/2 of the bytes of the original one, and an ASCII
// run's wider writes stay within the bytes still to read): the bytes written, or nothing when
// the text is not valid UTF-8. `ascii` is cleared at the first character outside ASCII;
// `chars`, when given, receives the number of characters.
std::optional<std::size_t> fold_valid_into(const unsigned char* p, std::size_t n, char* dst, bool& ascii,
                                           std::size_t* chars = nullptr) {
  return scan_utf8<true>(p, n, dst, ascii, chars);
}

// Where p[0..n) may be cut without splitting a character: n, or the start of a last
// character whose bytes do not all lie before n.
std::size_t whole_chars_end(const unsigned char* p, std::size_t n) {
  std::size_t back = 0;
  while (back < 3 && back < n && is_continuation(p[n - 1 - back])) ++back;
  if (back == n) return n;
  const unsigned lead = p[n - 1 - back];
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return len > back + 1 ? n - 1 - back : n;
}

// Whether p[0..n) is all ASCII.
bool all_ascii(const unsigned char* p, std::size_t n) {
  return base::ascii_prefix(std::string_view(reinterpret_cast<const char*>(p), n)) == n;
}

// Whether hay[at..at + needle.size()) folds to `needle` (ASCII).
bool equal_any_case(const char* hay, std::string_view needle) {
  for (std::size_t k = 0; k < needle.size(); ++k) {
    if (base::ascii_lower(hay[k]) != needle[k]) return false;
  }
  return true;
}

// find_folded over the fold of an ASCII text, looking at the text as it is: `needle` is a
// folded ASCII term.
std::size_t find_ascii_any_case(std::string_view hay, std::string_view needle, std::size_t from) {
  const std::size_t m = needle.size();
  if (m == 0 || from > hay.size() || m > hay.size() - from) return npos;
  const char* const h = hay.data();
  const std::size_t n = hay.size();
  std::size_t i = from;
#if defined(__SSE2__)
  if (n - i >= m - 1 + 32) {
    // With 0x20 set, both cases of a letter read as the lowercase one; other bytes are
    // compared as they are. Places where the first, middle and last bytes fit are compared in
    // full: three bytes leave far fewer false candidates in text than two.
    auto case_bit = [](char c) { return _mm_set1_epi8(c >= 'a' && c <= 'z' ? 0x20 : 0); };
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    const __m128i first_bit = case_bit(needle[0]);
    const __m128i last_bit = case_bit(needle[m - 1]);
    const std::size_t stop = n - (m - 1) - 32;  // the last block start with room
    const char* const tail = h + (m - 1);
    const std::size_t mid_at = m / 2;
    const __m128i mid = _mm_set1_epi8(needle[mid_at]);
    const __m128i mid_bit = case_bit(needle[mid_at]);
    const char* const middle = h + mid_at;
    for (; i <= stop; i += 32) {
      const auto* a = reinterpret_cast<const __m128i*>(h + i);
      const auto* b = reinterpret_cast<const __m128i*>(tail + i);
      const auto* c = reinterpret_cast<const __m128i*>(middle + i);
      const __m128i a0 = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(a), first_bit), first);
      const __m128i a1 = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(a + 1), first_bit), first);
      const __m128i b0 = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(b), last_bit), last);
      const __m128i b1 = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(b + 1), last_bit), last);
      const __m128i c0 = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(c), mid_bit), mid);
      const __m128i c1 = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(c + 1), mid_bit), mid);
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a0, b0), c0))) |
                  (static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(a1, b1), c1))) << 16);
      while (__builtin_expect(mask != 0, 0)) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (equal_any_case(h + at, needle)) return at;
        mask &= mask - 1;
      }
    }
  }
#endif
  for (; m <= n - i; ++i) {
    if (equal_any_case(h + i, needle)) return i;
  }
  return npos;
}

} // namespace

std::optional<bool> fold_valid_utf8(std::string_view text, std::string& out) {
  bool ascii = true;
  std::optional<std::size_t> written;
  out.resize_and_overwrite(text.size() + text.size() / 2 + 4, [&](char* dst, std::size_t) {
    written = fold_valid_into(reinterpret_cast<const unsigned char*>(text.data()), text.size(), dst, ascii);
    return written.value_or(0);
  });
  if (!written) return std::nullopt;
  return ascii;
}

bool fold_utf8(std::string_view text, std::string& out) {
  if (const std::optional<bool> ascii = fold_valid_utf8(text, out)) return *ascii;
  // Not valid after all: the fold of its lossy decoding.
  return fold_valid_utf8(base::lossy_utf8(text), out).value_or(false);
}

std::size_t find_folded(std::string_view hay, std::string_view needle, std::size_t from) {
  const std::size_t m = needle.size();
  if (m == 0 || from > hay.size() || m > hay.size() - from) return npos;
  const char* h = hay.data();
  const std::size_t n = hay.size();
  if (m == 1) {
    const void* at = std::memchr(h + from, needle[0], n - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - h) : npos;
  }
  std::size_t i = from;
#if defined(__SSE2__)
  // Candidates are the places where both the needle's first and last bytes are in place,
  // sixteen at a time; only those are compared in full.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  auto candidates = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + m - 1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
  };
  while (n - i >= m - 1 + 16) {
    // Two blocks at a time where there is room, one branch for both.
    const bool two = n - i >= m - 1 + 32;
    unsigned mask = candidates(i) | (two ? candidates(i + 16) << 16 : 0);
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, m - 2) == 0) return at;
      mask &= mask - 1;
    }
    i += two ? 32 : 16;
  }
  if (m > n - i) return npos;
#endif
  const void* at = ::memmem(h + i, n - i, needle.data(), m);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - h) : npos;
}

std::vector<SearchTerm> prepare_terms(std::span<const std::string> raw) {
  std::vector<SearchTerm> kept;
  std::size_t taken = 0;
  std::string folded;
  for (const std::string& entry : raw) {
    if (taken == kMaxSearchTerms) break;
    const std::string_view trimmed = base::trim(entry);
    if (trimmed.empty()) continue;
    ++taken;
    // Folding keeps the number of characters, so cutting first gives the same term; the
    // lossy decoding of fold_utf8 and take_chars count an invalid subpart alike.
    const std::string valid = base::lossy_utf8(base::take_chars(trimmed, kMaxTermChars));
    fold_utf8(valid, folded);
    const bool seen =
        std::any_of(kept.begin(), kept.end(), [&](const SearchTerm& t) { return t.text == folded; });
    if (!seen) kept.push_back({folded, chars_in(folded)});
  }
  return kept;
}

bool is_search_extension(std::string_view lowered) {
  return std::binary_search(kSearchExtensions.begin(), kSearchExtensions.end(), lowered);
}

unsigned available_parallelism() {
  // The processors this process may run on, which can be fewer than the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

std::size_t search_worker_count(unsigned parallelism) {
  if (parallelism == 0) return 4;
  return std::clamp<std::size_t>(parallelism, 2, 8);
}

std::string search_title(std::string_view text) {
  std::string_view title_text = text;
  std::optional<std::string_view> rest;
  if (text.starts_with("---\n")) rest = text.substr(4);
  else if (text.starts_with("---\r\n")) rest = text.substr(5);
  if (rest) {
    const std::size_t close = rest->find("\n---");
    if (close != npos) {
      title_text = rest->substr(close);
      const std::size_t first = title_text.find_first_not_of("\r-\n");
      title_text = first == npos ? std::string_view() : title_text.substr(first);
    }
  }
  std::size_t pos = 0;
  while (pos < title_text.size()) {
    std::size_t eol = title_text.find('\n', pos);
    if (eol == npos) eol = title_text.size();
    std::string_view line = title_text.substr(pos, eol - pos);
    if (line.ends_with('\r') && eol < title_text.size()) line.remove_suffix(1);
    const std::string_view trimmed = base::trim(line);
    if (!trimmed.empty()) {
      const std::size_t marks = trimmed.find_first_not_of('#');
      const std::string_view bare = marks == npos ? std::string_view() : trimmed.substr(marks);
      return std::string(base::take_chars(base::trim(bare), kMaxTitleChars));
    }
    pos = eol + 1;
  }
  return {};
}

// ---- The walk ---------------------------------------------------------------------------

namespace {

struct Folder {
  std::string rel;
  std::string abs;
};

// Lists one folder: each regular file goes to `file(rel, abs)` (`abs` followed by a NUL byte),
// each folder to `folder(Folder)`; hidden names, names that are not UTF-8, links and other
// kinds, and the top-level "conversations" folder are left out. `path` is scratch space. False
// when `file` answered stop.
template <typename OnFile, typename OnFolder>
bool list_folder(const Folder& folder, std::string& path, OnFile&& file, OnFolder&& sub_folder) {
  DIR* dir = ::opendir(folder.abs.c_str());
  if (dir == nullptr) return true;
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  // The absolute path of an entry is the folder's followed by "/" and the name, and its
  // relative path the tail of that from `rel_at`.
  path = base::join_path(folder.abs, "");
  const std::size_t prefix = path.size();
  const std::size_t rel_at = prefix - folder.rel.size() - (folder.rel.empty() ? 0 : 1);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    const auto known = walked_entry_type(dir, entry);
    if (!known) continue;
    const unsigned char type = *known;
    if (type == DT_REG) {
      path.resize(prefix);
      path.append(name);
      const std::string_view abs = path;
      if (!file(abs.substr(rel_at), abs)) return false;
    } else if (type == DT_DIR) {
      if (folder.rel.empty() && in_conversations(name)) continue;
      Folder sub;
      sub.rel = folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name);
      sub.abs = path.substr(0, prefix) + std::string(name);
      sub_folder(std::move(sub));
    }
  }
  return true;
}

} // namespace

bool ranks_before(std::uint32_t score, std::uint64_t modified, std::string_view path, const FileHit& other) {
  if (score != other.score) return score > other.score;
  if (modified != other.modified) return modified > other.modified;
  return path < std::string_view(other.path);
}

namespace {

// Score and time as one number that orders as the answer does: the larger ranks first. Times
// past 2^48 ms (the year 10889) share one key, which only makes the bar less strict.
constexpr std::uint64_t kKeyTimes = (std::uint64_t{1} << 48) - 1;
constexpr std::uint32_t kKeyScores = 0xFFFF;

std::uint64_t rank_key(std::uint32_t score, std::uint64_t modified) {
  return (std::uint64_t{std::min(score, kKeyScores)} << 48) | std::min(modified, kKeyTimes);
}

// Whether the key holds the score and time as they are, so that equal keys are a true tie.
bool exact_key(std::uint32_t score, std::uint64_t modified) { return score < kKeyScores && modified < kKeyTimes; }

} // namespace

void SearchBar::add(std::uint32_t score, std::uint64_t modified, std::string_view path) {
  if (m_keep == 0) return;
  const std::uint64_t key = rank_key(score, modified);
  if (key < m_floor.load(std::memory_order_relaxed)) return;  // cannot raise it
  // The order of the answer, which puts the least of the heap on top.
  auto before = [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key > b.key : a.path < b.path; };
  Entry entry{key, std::string(path)};
  std::lock_guard lock(m_mutex);
  if (m_entries.size() < m_keep) {
    m_entries.push_back(std::move(entry));
    std::push_heap(m_entries.begin(), m_entries.end(), before);
  } else if (before(entry, m_entries.front())) {
    std::pop_heap(m_entries.begin(), m_entries.end(), before);
    m_entries.back() = std::move(entry);
    std::push_heap(m_entries.begin(), m_entries.end(), before);
  } else {
    return;
  }
  if (m_entries.size() == m_keep) m_floor.store(m_entries.front().key, std::memory_order_relaxed);
}

bool SearchBar::below(std::uint32_t score, std::uint64_t modified, std::string_view path) const {
  const std::uint64_t key = rank_key(score, modified);
  const std::uint64_t floor = m_floor.load(std::memory_order_relaxed);
  if (floor == 0 || key > floor) return false;
  if (key < floor) return true;
  // Level with the least hit: the path decides, unless the key had to round the time.
  if (!exact_key(score, modified)) return false;
  std::lock_guard lock(m_mutex);
  const Entry& least = m_entries.front();  // may have risen meanwhile
  return key < least.key || (key == least.key && path > least.path);
}

// ---- One file -----------------------------------------------------------------------------

FileExaminer::FileExaminer(std::string_view canonical_root, std::span<const SearchTerm> terms)
    : m_terms(terms), m_state(terms.size()) {
  if (auto root = open_base(canonical_root)) m_root_fd = root->release();
}

FileExaminer::~FileExaminer() {
  if (m_root_fd >= 0) ::close(m_root_fd);
}

// Finds the file below the root, reading its metadata into m_modified and m_size. `found` is
// false when the file cannot be resolved, lies outside or has no metadata. The answer is a
// descriptor open for reading when `for_reading` is set and the file could be opened, else -1;
// the caller closes it.
int FileExaminer::locate(std::string_view rel, const char* abs, bool for_reading, bool& found) {
  found = false;
  if (m_root_fd < 0) return -1;
  const char* rel_c;
  if (rel.data() >= abs && rel.data() + rel.size() == abs + std::strlen(abs)) {
    rel_c = rel.data();  // the tail of `abs`, so it ends in a NUL
  } else {
    m_scratch.assign(rel);
    rel_c = m_scratch.c_str();
  }
  constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  auto fd = base::open_beneath(m_root_fd, rel_c, for_reading ? kReadFlags : O_PATH);
  if (!fd && for_reading && fd.error() != ENOENT && fd.error() != EXDEV) {
    // One that may not be read is still found by its name.
    fd = base::open_beneath(m_root_fd, rel_c, O_PATH);
    for_reading = false;
  }
  if (!fd) return -1;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return -1;
  m_modified = millis_of(st.st_mtim);
  m_size = static_cast<std::uint64_t>(st.st_size);
  found = true;
  return for_reading ? fd->release() : -1;
}

// Reads the whole file into m_text when it holds at most the limit of valid UTF-8, counting
// each term's first occurrences (m_state) piece by piece as it comes in. Each piece is folded
// into a small window that stays in the processor's cache, behind the folded bytes of the
// pieces before that an occurrence may still begin in: the folded text as a whole is never
// kept, as the title, headings and snippet are taken from the text as read.
bool FileExaminer::read_text(int fd, std::uint64_t size) {
  if (size > kMaxSearchedTextBytes) return false;
  if (!m_text) m_text = std::make_unique_for_overwrite<char[]>(kMaxSearchedTextBytes + 1);
  char* const buffer = m_text.get();
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
  std::size_t carry_limit = 0;
  for (const SearchTerm& term : m_terms) carry_limit = std::max(carry_limit, term.text.size() - 1);
  std::size_t have = 0;
  std::size_t folded_from = 0;    // bytes of the text already folded
  std::size_t window_length = 0;  // folded bytes in m_window
  std::size_t window_at = 0;      // offset of m_window[0] in the whole folded text
  m_chars = 0;
  m_ascii = true;
  auto count_capped = [&] {
    return static_cast<std::size_t>(std::count_if(m_state.begin(), m_state.end(), [](const TermState& state) {
      return state.occurrences >= kMaxOccurrencePoints;
    }));
  };
  std::size_t capped = 0;  // terms whose occurrences all have been found
  // Folds the text up to `end` and looks in it.
  auto look_through = [&](std::size_t end) {
    if (capped == m_terms.size()) {
      // Every term has all the occurrences that count: the rest is only checked and counted.
      std::size_t piece_chars = 0;
      if (!scan_utf8<false>(bytes + folded_from, end - folded_from, nullptr, m_ascii, &piece_chars)) return false;
      m_chars += piece_chars;
      folded_from = end;
      return true;
    }
    const std::size_t keep = std::min(window_length, carry_limit);
    if (keep != 0) std::memmove(m_window.data(), m_window.data() + window_length - keep, keep);
    window_at += window_length - keep;
    // Characters beginning before the window: a kept tail may begin inside a character,
    // whose bytes before the window are then counted among those before it.
    const std::size_t window_chars = m_chars - chars_in(std::string_view(m_window.data(), keep));
    const std::size_t length = end - folded_from;
    if (length >= 2 * carry_limit + 64 && all_ascii(bytes + folded_from, length)) {
      look_in_ascii(std::string_view(buffer + folded_from, length), keep, window_at, window_chars, carry_limit);
      window_at += keep + length - carry_limit;
      window_length = carry_limit;
      folded_from = end;
      capped = count_capped();
      return true;
    }
    const std::size_t room = keep + (end - folded_from) * 3 / 2 + 4;
    if (m_window.size() < room) m_window.resize(std::max(room, m_window.size() * 2));
    std::size_t piece_chars = 0;
    const std::optional<std::size_t> wrote =
        fold_valid_into(bytes + folded_from, end - folded_from, m_window.data() + keep, m_ascii, &piece_chars);
    if (!wrote) return false;
    window_length = keep + *wrote;
    m_chars += piece_chars;
    folded_from = end;
    const std::string_view window(m_window.data(), window_length);
    for (std::size_t i = 0; i < m_terms.size(); ++i) {
      // The first occurrences, apart from each other, as many as count for the score.
      TermState& state = m_state[i];
      const std::string_view term = m_terms[i].text;
      while (state.occurrences < kMaxOccurrencePoints) {
        const std::size_t at = find_folded(window, term, state.look_from - window_at);
        if (at == npos) {
          // An occurrence may begin in this piece and end in the next one.
          const std::size_t open = window.size() >= term.size() - 1 ? window.size() - (term.size() - 1) : 0;
          state.look_from = std::max(state.look_from, window_at + open);
          break;
        }
        if (state.occurrences == 0) {
          state.text_at = m_ascii ? window_at + at : window_chars + chars_in(window.substr(0, at));
        }
        state.found_at[state.occurrences++] = window_at + at;
        state.look_from = window_at + at + term.size();
      }
    }
    capped = count_capped();
    return true;
  };
  // Looks through what has been read (up to a whole character unless `last`) a step at a time:
  // once every term has the occurrences that count, the rest is only checked, not folded.
  auto fold_in = [&](bool last) {
    const std::size_t end = last ? have : folded_from + whole_chars_end(bytes + folded_from, have - folded_from);
    while (folded_from < end) {
      std::size_t step_end = end;
      if (capped != m_terms.size() && end - folded_from > kSearchLookPiece) {
        step_end = folded_from + whole_chars_end(bytes + folded_from, kSearchLookPiece);
      }
      if (!look_through(step_end)) return false;
    }
    return true;
  };
  // Read to the end, but never past the limit: a file that grows meanwhile has no text.
  while (have < kMaxSearchedTextBytes + 1) {
    const std::size_t wanted = std::min(kMaxSearchedTextBytes + 1 - have, kSearchReadPiece);
    const ssize_t got = ::read(fd, buffer + have, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    // A short read that reaches the measured size is the end of a regular file.
    if (have == size && static_cast<std::size_t>(got) < wanted) break;
    if (have > kMaxSearchedTextBytes) return false;
    // A text that is not valid UTF-8 is no text: no need to read on.
    if (!fold_in(false)) return false;
  }
  if (have > kMaxSearchedTextBytes) return false;
  if (!fold_in(true)) return false;
  m_length = have;
  return true;
}

// An ASCII piece folds byte for byte, so it is looked through as read, without a folded copy:
// only the occurrences that begin in the folded tail before it (`keep` bytes at the start of
// m_window, beginning at `window_at` in the folded text, after `window_chars` characters) use
// a folded copy of its first bytes. Leaves the folded tail of the piece, `carry_limit` bytes,
// at the start of m_window.
void FileExaminer::look_in_ascii(std::string_view piece, std::size_t keep, std::size_t window_at,
                                 std::size_t window_chars, std::size_t carry_limit) {
  if (m_window.size() < keep + carry_limit) m_window.resize(keep + carry_limit);
  for (std::size_t j = 0; j < carry_limit; ++j) m_window[keep + j] = base::ascii_lower(piece[j]);
  const std::size_t piece_at = window_at + keep;  // the piece's offset in the folded text
  const std::size_t piece_chars = m_chars;
  for (std::size_t i = 0; i < m_terms.size(); ++i) {
    TermState& state = m_state[i];
    const std::string_view term = m_terms[i].text;
    const std::size_t m = term.size();
    if (state.look_from < piece_at) {
      // Occurrences that begin before the piece end within its first m - 1 bytes.
      const std::string_view edge(m_window.data(), keep + m - 1);
      while (state.occurrences < kMaxOccurrencePoints) {
        const std::size_t at = find_folded(edge, term, state.look_from - window_at);
        if (at == npos || at >= keep) break;
        if (state.occurrences == 0) {
          state.text_at = m_ascii ? window_at + at : window_chars + chars_in(edge.substr(0, at));
        }
        state.found_at[state.occurrences++] = window_at + at;
        state.look_from = window_at + at + m;
      }
      state.look_from = std::max(state.look_from, piece_at);
    }
    // A term beyond ASCII may only begin here and end in a later piece.
    const bool ascii_term = std::all_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    while (ascii_term && state.occurrences < kMaxOccurrencePoints) {
      const std::size_t at = find_ascii_any_case(piece, term, state.look_from - piece_at);
      if (at == npos) break;
      if (state.occurrences == 0) state.text_at = piece_chars + at;
      state.found_at[state.occurrences++] = piece_at + at;
      state.look_from = piece_at + at + m;
    }
    if (state.occurrences < kMaxOccurrencePoints) state.look_from = std::max(state.look_from, piece_at + piece.size() - (m - 1));
  }
  for (std::size_t j = 0; j < carry_limit; ++j) m_window[j] = base::ascii_lower(piece[piece.size() - carry_limit + j]);
  m_chars += piece.size();
}

void FileExaminer::find_headings() {
  m_headings_found = true;
  m_heading_text.clear();
  // A heading line's first character after white space is "#": look only at the "#"s.
  // Folding changes neither white space nor "#", so the lines are found in the text as read
  // and only they are folded.
  const std::string_view text(m_text.get(), m_length);
  std::size_t hash = text.find('#');
  while (hash != npos) {
    std::size_t start = hash;
    bool heading = true;
    while (start > 0 && text[start - 1] != '\n') {
      const std::size_t ws = base::white_space_suffix(text.substr(0, start));
      if (ws == 0) {
        heading = false;
        break;
      }
      start -= ws;
    }
    std::size_t eol = text.find('\n', hash);
    if (heading) {
      std::size_t end = eol == npos ? text.size() : eol;
      if (eol != npos && end > start && text[end - 1] == '\r') --end;
      fold_utf8(text.substr(start, end - start), m_fold_scratch);
      m_heading_text += m_fold_scratch;
      m_heading_text += '\n';
    }
    if (eol == npos) break;
    hash = text.find('#', eol + 1);
  }
}

bool FileExaminer::heading_holds(std::size_t i) {
  const std::string_view term = m_terms[i].text;
  // A heading is one line.
  if (term.find('\n') != npos) return false;
  const TermState& state = m_state[i];
  if (m_ascii && state.occurrences < kMaxOccurrencePoints) {
    // Every occurrence has been found, each within one line, and in an ASCII text its place
    // in the folded text is its place in the text as read: the term is in a heading when one
    // of them is.
    const std::string_view text(m_text.get(), m_length);
    for (std::uint32_t k = 0; k < state.occurrences; ++k) {
      const std::size_t at = state.found_at[k];
      const std::size_t eol = at == 0 ? npos : text.rfind('\n', at - 1);
      std::size_t first = eol == npos ? 0 : eol + 1;
      while (first < at && base::is_white_space(static_cast<unsigned char>(text[first]))) ++first;
      if (text[first] == '#') return true;
    }
    return false;
  }
  if (!m_headings_found) find_headings();
  // The headings one after the other, each ended by a line feed that no folded line holds and
  // no term looked for here holds either: an occurrence in them lies within one heading.
  return find_folded(m_heading_text, term) != npos;
}

std::optional<FileHit> FileExaminer::examine(std::string_view rel, const char* abs, const FileHit* floor,
                                             const SearchBar* bar) {
  m_has_text = false;
  m_length = 0;
  const std::size_t slash = rel.rfind('/');
  fold_utf8(slash == npos ? rel : rel.substr(slash + 1), m_name);
  std::uint32_t named = 0;  // terms in the name
  for (std::size_t i = 0; i < m_terms.size(); ++i) {
    m_state[i] = TermState{};
    m_state[i].name_at = find_folded(m_name, m_terms[i].text, 0);
    if (m_state[i].name_at != npos) ++named;
  }
  // Whether a file of at most `score` would make the answer as far as is known.
  auto could_rank = [&](std::uint32_t score) {
    return (floor == nullptr || ranks_before(score, m_modified, rel, *floor)) &&
           (bar == nullptr || !bar->below(score, m_modified, rel));
  };
  bool found = false;
  if (!searchable_extension(rel)) {
    // Only the name can match: the disk is consulted only when it does.
    if (named == 0) return std::nullopt;
    locate(rel, abs, false, found);
    if (!found) return std::nullopt;
  } else {
    const int fd = locate(rel, abs, true, found);
    if (!found) return std::nullopt;
    // The most any text could add is a heading match and every occurrence that counts, for
    // each term: when even that would not rank, the file is not read.
    const auto most = static_cast<std::uint32_t>(named * kNameMatchPoints +
                                                 m_terms.size() * (kHeadingMatchPoints + kMaxOccurrencePoints));
    if (!could_rank(most)) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    if (fd >= 0) {
      m_has_text = read_text(fd, m_size);
      ::close(fd);
    }
  }
  const std::uint64_t modified = m_modified;
  const std::uint64_t size = m_size;
  if (!m_has_text) {
    m_length = 0;
    m_chars = 0;
  }
  const std::string_view text(m_text.get(), m_length);

  bool any = false;
  for (std::size_t i = 0; i < m_terms.size(); ++i) {
    if (!m_has_text) {
      m_state[i].text_at = npos;
      m_state[i].occurrences = 0;
    }
    any = any || m_state[i].name_at != npos || m_state[i].text_at != npos;
  }
  if (!any) return std::nullopt;
  if (floor != nullptr || bar != nullptr) {
    // The best score the file can have: when even that would not rank, its headings are
    // not worth looking at.
    std::uint32_t best = 0;
    for (const TermState& state : m_state) {
      if (state.name_at != npos) best += kNameMatchPoints;
      if (state.occurrences > 0) best += kHeadingMatchPoints + state.occurrences;
    }
    if (!could_rank(best)) return std::nullopt;
  }

  m_headings_found = false;
  FileHit hit;
  std::size_t anchor = npos;
  std::size_t anchor_chars = 0;
  for (std::size_t i = 0; i < m_terms.size(); ++i) {
    const SearchTerm& term = m_terms[i];
    TermState& state = m_state[i];
    state.matched = false;
    const std::uint32_t occurrences = state.occurrences;
    const bool in_name = state.name_at != npos;
    if (!in_name && occurrences == 0) continue;
    state.matched = true;
    if (in_name) hit.score += kNameMatchPoints;
    if (occurrences > 0 && heading_holds(i)) hit.score += kHeadingMatchPoints;
    hit.score += occurrences;
    if (state.text_at != npos && (anchor == npos || term.chars > anchor_chars)) {
      anchor = state.text_at;
      anchor_chars = term.chars;
    }
  }
  if (hit.score == 0) return std::nullopt;
  if (!could_rank(hit.score)) return std::nullopt;

  for (std::size_t i = 0; i < m_terms.size(); ++i) {
    if (m_state[i].matched) hit.matched.push_back(m_terms[i].text);
  }

  if (anchor != npos) {
    // Folding keeps every character in place, so character indices of the folded text
    // are those of the text as read.
    const std::size_t p = anchor;
    const std::size_t total = m_chars;
    const std::size_t start = p >= kSnippetCharsBefore ? p - kSnippetCharsBefore : 0;
    const std::size_t reach = p + anchor_chars + kSnippetCharsAfter;
    const std::size_t end = std::min(reach, total);
    const std::size_t from = m_ascii ? start : byte_of_char(text, start);
    const std::size_t to = m_ascii ? end : byte_of_char(text, end);
    if (start > 0) hit.snippet = "\u2026";
    hit.snippet += base::collapse_white_space(text.substr(from, to - from));
    if (reach < total) hit.snippet += "\u2026";
  }
  if (m_has_text) hit.title = search_title(text);
  hit.path = std::string(rel);
  hit.modified = modified;
  hit.size = size;
  return hit;
}

std::optional<FileHit> search_file(std::string_view canonical_root, std::span<const SearchTerm> terms,
                                   std::string_view rel, const std::string& abs) {
  FileExaminer examiner(canonical_root, terms);
  return examiner.examine(rel, abs.c_str());
}

// ---- The driver -------------------------------------------------------------------------

void sort_hits(std::vector<FileHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const FileHit& a, const FileHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path < b.path;
  });
}

namespace {

// Files travel from the folder that lists them to the workers in small batches, each path
// stored once in one buffer: one hand-over and two allocations per batch rather than per file.
// Small enough that a folder of a few hundred large notes still spreads evenly over the workers
// (32 left one worker a quarter more to read than the others).
constexpr std::size_t kBatchFiles = 8;

struct Batch {
  struct Item {
    std::uint32_t abs;     // offset of the NUL-terminated absolute path in `paths`
    std::uint32_t rel;     // offset of the relative path (a tail of the absolute one)
    std::uint32_t length;  // bytes of the relative path
  };
  std::string paths;
  std::vector<Item> items;

  void add(std::string_view rel, std::string_view abs) {
    const auto at = static_cast<std::uint32_t>(paths.size());
    paths.append(abs);
    paths.push_back('\0');
    const auto rel_at = static_cast<std::uint32_t>(at + abs.size() - rel.size());
    items.push_back({at, rel_at, static_cast<std::uint32_t>(rel.size())});
  }
  std::string_view rel(const Item& item) const { return std::string_view(paths).substr(item.rel, item.length); }
  const char* abs(const Item& item) const { return paths.c_str() + item.abs; }
};

// The best `keep` hits seen so far, in answer order.
class BestHits {
 public:
  explicit BestHits(std::size_t keep) : m_keep(keep) {}
  // The hit a new one must rank before to be kept; null while there is room.
  const FileHit* floor() const { return m_hits.size() >= m_keep && !m_hits.empty() ? &m_hits.back() : nullptr; }
  void add(FileHit hit) {
    if (m_keep == 0) return;
    auto at = std::upper_bound(m_hits.begin(), m_hits.end(), hit, [](const FileHit& a, const FileHit& b) {
      return ranks_before(a.score, a.modified, a.path, b);
    });
    m_hits.insert(at, std::move(hit));
    if (m_hits.size() > m_keep) m_hits.pop_back();
  }
  std::vector<FileHit>& hits() { return m_hits; }

 private:
  std::size_t m_keep;
  std::vector<FileHit> m_hits;
};

// The work of one search, shared by its workers: folders waiting to be listed and batches of
// files waiting to be examined. Every worker lists folders as well as examining files, so that a
// tree of many small folders does not wait for one thread's listing. Files come first, which
// keeps the waiting paths few; at most 1024 files wait, beyond that the worker that listed them
// examines them itself.
class SearchWork {
 public:
  SearchWork(std::string root, SearchClock::time_point deadline, std::size_t keep) : m_deadline(deadline), m_bar(keep) {
    // A NUL byte would cut the path short at the system call: such a folder cannot be listed.
    if (!base::has_nul(root)) m_folders.push_back({std::string(), std::move(root)});
  }

  struct Result {
    std::vector<FileHit> hits;
    std::uint64_t searched = 0;
    bool complete = true;
  };

  // One worker's part, until no work is left or the deadline has passed.
  void run(FileExaminer& examiner, BestHits& best, Result& out) {
    std::string path;  // scratch for the paths of a folder's entries
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (m_stopped) return;
      if (!m_batches.empty()) {
        Batch batch = std::move(m_batches.front());
        m_batches.pop_front();
        m_waiting_files -= batch.items.size();
        lock.unlock();
        examine(batch, examiner, best, out);
        lock.lock();
        continue;
      }
      if (!m_folders.empty()) {
        Folder folder = std::move(m_folders.back());
        m_folders.pop_back();
        ++m_listing;
        lock.unlock();
        list(folder, path, examiner, best, out);
        lock.lock();
        if (--m_listing == 0 && m_folders.empty() && m_batches.empty()) m_ready.notify_all();
        continue;
      }
      // Nothing waits: done unless a folder being listed may still bring more.
      if (m_listing == 0) {
        m_ready.notify_all();
        return;
      }
      m_ready.wait(lock);
    }
  }

  // Ends every worker's part at its next step (the deadline, or a worker that failed).
  void stop() {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_ready.notify_all();
  }

 private:
  bool out_of_time(Result& out) {
    if (SearchClock::now() < m_deadline) return false;
    out.complete = false;
    stop();
    return true;
  }

  void examine(const Batch& batch, FileExaminer& examiner, BestHits& best, Result& out) {
    for (const Batch::Item& item : batch.items) {
      if (out_of_time(out)) return;
      if (auto hit = examiner.examine(batch.rel(item), batch.abs(item), best.floor(), &m_bar)) {
        m_bar.add(hit->score, hit->modified, hit->path);
        best.add(std::move(*hit));
      }
      ++out.searched;
    }
  }

  void list(const Folder& folder, std::string& path, FileExaminer& examiner, BestHits& best, Result& out) {
    if (out_of_time(out)) return;
    Batch batch;
    auto hand_over = [&] {
      if (batch.items.empty()) return;
      {
        std::lock_guard lock(m_mutex);
        if (m_waiting_files + batch.items.size() <= kSearchWaitingFiles) {
          m_waiting_files += batch.items.size();
          m_batches.push_back(std::move(batch));
          batch = Batch();
          m_ready.notify_one();
          return;
        }
      }
      // The others are behind: this worker examines the batch itself.
      examine(batch, examiner, best, out);
      batch = Batch();
    };
    std::vector<Folder> found;
    list_folder(
        folder, path,
        [&](std::string_view rel, std::string_view abs) {
          // The walk stops at the first file it meets after the deadline.
          if (out_of_time(out)) return false;
          batch.add(rel, abs);
          if (batch.items.size() >= kBatchFiles) hand_over();
          return true;
        },
        [&](Folder sub) { found.push_back(std::move(sub)); });
    hand_over();
    if (found.empty()) return;
    std::lock_guard lock(m_mutex);
    for (Folder& sub : found) m_folders.push_back(std::move(sub));
    m_ready.notify_all();
  }

  const SearchClock::time_point m_deadline;
  SearchBar m_bar;  // what the hits of all workers together have reached
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::vector<Folder> m_folders;  // the last found is listed first
  std::deque<Batch> m_batches;
  std::size_t m_waiting_files = 0;
  std::size_t m_listing = 0;  // workers listing a folder, which may bring more work
  bool m_stopped = false;
};

} // namespace

SearchRun search_dir_until(const std::string& root, const std::string& canonical_root,
                           std::span<const SearchTerm> terms, SearchClock::time_point deadline, std::size_t workers,
                           std::size_t keep) {
  const std::size_t wanted = workers != 0 ? workers : search_worker_count(available_parallelism());
  SearchWork work(root, deadline, keep);

  struct Worker {
    SearchWork::Result result;
    bool failed = false;
  };
  std::vector<Worker> results(wanted);
  auto part = [&](Worker& self) {
    try {
      FileExaminer examiner(canonical_root, terms);
      BestHits best(keep);
      work.run(examiner, best, self.result);
      self.result.hits = std::move(best.hits());
    } catch (...) {
      // What this worker held is lost: the search ends partial, the others' hits stand.
      self.failed = true;
      self.result = {};
      work.stop();
    }
  };

  // This thread is one of the workers.
  std::vector<std::thread> threads;
  threads.reserve(wanted - 1);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      threads.emplace_back(part, std::ref(results[i]));
    } catch (...) {
      break;  // the system refused a thread: search with those that started
    }
  }
  part(results[0]);
  for (std::thread& thread : threads) thread.join();
  results.resize(threads.size() + 1);

  SearchRun run;
  for (Worker& w : results) {
    if (w.failed || !w.result.complete) run.complete = false;
    if (w.failed) continue;
    run.hits.insert(run.hits.end(), std::make_move_iterator(w.result.hits.begin()),
                    std::make_move_iterator(w.result.hits.end()));
    run.searched += w.result.searched;
  }
  sort_hits(run.hits);
  if (run.hits.size() > keep) run.hits.resize(keep);
  return run;
}

Searched search_root(const std::string& root, std::span<const std::string> raw_terms,
                     std::optional<std::uint64_t> limit) {
  const auto deadline = SearchClock::now() + kSearchTime;
  const std::vector<SearchTerm> terms = prepare_terms(raw_terms);
  if (terms.empty()) return {};
  // Where the workspace recorded as opened lies, not where its name leads now.
  auto canonical = resolve(root, "");
  if (!canonical) return {};
  const std::uint64_t keep = std::clamp<std::uint64_t>(limit.value_or(kDefaultSearchLimit), 1, kMaxSearchLimit);
  SearchRun run = search_dir_until(root, *canonical, terms, deadline, 0, static_cast<std::size_t>(keep));
  return {std::move(run.hits), !run.complete, run.searched};
}

std::expected<Searched, std::string> search_workspace(vault::VaultState& vault, std::span<const std::string> terms,
                                                      std::optional<std::uint64_t> limit) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return search_root(*root, terms, limit);
}

} // namespace lunso::workspace
