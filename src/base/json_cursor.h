#pragma once
// Walks one JSON text without building it: for large files of which a caller needs a few
// members. The whole text is still checked, with the rules of parse_strict (a key given twice
// is allowed), so a text this cursor accepts is one that parse_strict reads, and the other way
// round. The text passes through a small buffer, read from a descriptor piece by piece, so a
// file of many megabytes costs neither its size in memory nor the faults of fresh pages, and
// what it holds is bounded however large a string, number or value in it is.
//
// Use: enter the objects whose members matter, look at each member's key, and skip (or copy
// out the text of) every value; finish() tells whether the text was JSON after all. Once a
// step fails, every later step fails too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::base {

// The escape of a JSON string at `at`, its backslash first, with `left` bytes of text there:
// appends the character it stands for to `out` (when given) and answers how many bytes it
// takes, a surrogate pair whole; 0 when it is no valid escape (an unknown letter, a bad hex
// digit, a lone surrogate). The one decoder of both JSON readers, so that they agree.
std::size_t read_json_escape(const char* at, std::size_t left, std::string* out);

// The length of the run at the start of `p` that a JSON string holds as it is: up to the first
// quote, backslash or byte below 0x20. Shared by both readers and the writer.
std::size_t json_plain_run(const char* p, std::size_t n);

class JsonCursor {
 public:
  enum class Kind { Object, Array, String, Number, Literal, Bad };

  // Keys longer than this are checked as any other text, but only this much of one is held.
  static constexpr std::size_t kMaxKey = 64 * 1024;
  static constexpr std::size_t kNoBound = SIZE_MAX;

  // `max_depth` as in JsonParseOptions: arrays and objects nested deeper refuse the text.
  explicit JsonCursor(std::string_view text, std::size_t max_depth = 128);
  // Reads the descriptor to its end as the walk goes on, `piece` bytes at a time (at least 32);
  // a read error fails the walk. The descriptor stays the caller's.
  explicit JsonCursor(int fd, std::size_t max_depth = 128, std::size_t piece = 65536);

  // The kind of the next value, from its first byte; Bad after an error or at the end.
  Kind peek();

  // Steps into the object that comes next; false when it is not an object.
  bool enter_object();

  // The key of the next member of the innermost entered object; its value must be skipped or
  // entered next. False after the object's last member (the object is then left) and on an
  // error. A key longer than kMaxKey comes back cut (see cut()).
  bool next_member(std::string& key);

  // Checks and passes the next value; `raw`, when given, gets its text. A text longer than
  // `max_raw` bytes is checked to its end all the same, but not kept: `raw` comes back empty
  // (which no JSON is) and cut() answers true.
  bool skip(std::string* raw = nullptr, std::size_t max_raw = kNoBound);

  // True when the text held exactly one value, with only whitespace after it, and every step
  // went well. Skips what the caller did not read.
  bool finish();

  bool failed() const { return m_failed; }
  // Where the value that the last skip() passed stands in the text: its first byte and the byte
  // after its last, counted from the start of the text (a byte order mark included).
  std::size_t skipped_begin() const { return m_skipped_begin; }
  std::size_t skipped_end() const { return m_skipped_end; }
  // Whether the last key or kept value was longer than its bound.
  bool cut() const { return m_cut; }

 private:
  bool fail();
  // At least `want` bytes from `p` on, when the text has them: the bytes before `p` leave the
  // buffer and more are read behind the rest; `p` follows its byte.
  bool more(const char*& p, std::size_t want);
  std::size_t fill(char* into, std::size_t room);
  void skip_byte_order_mark();
  const char* here() const { return m_p + m_at; }
  const char* white(const char* p);
  const char* white_run(const char* p);
  bool value(std::size_t depth);
  const char* string(const char* p, std::string* out, std::size_t max_out);
  const char* plain_text(const char* p) const;
  const char* plain_text_and_escapes(const char* p) const;
  const char* number(const char* p);
  const char* literal(const char* p, std::string_view word);

  // The buffer: the text from m_at to m_end, then one NUL byte (so that every scan stops at the
  // end without counting) and room for a vector read past it.
  char* m_p = nullptr;
  std::size_t m_at = 0;
  std::size_t m_end = 0;
  std::size_t m_piece = 0;
  std::size_t m_read = 0;  // the bytes of the text taken into the buffer so far
  std::size_t m_skipped_begin = 0;
  std::size_t m_skipped_end = 0;
  std::unique_ptr<char[]> m_buffer;
  int m_fd = -1;
  std::string_view m_text;  // what a cursor over a text has not yet put in its buffer
  bool m_eof = false;
  // While a value's text is copied out: where in the buffer its uncopied part begins.
  std::string* m_copy = nullptr;
  std::size_t m_copy_at = 0;
  std::size_t m_copy_max = 0;
  // The text before this offset in the buffer is known to be UTF-8.
  std::size_t m_checked = 0;

  std::size_t m_max_depth;
  // One entry per entered object: whether a member was read from it.
  std::vector<bool> m_entered;
  // The closing bytes of the containers open inside the value being skipped.
  std::vector<char> m_open;
  bool m_started = false;
  bool m_failed = false;
  bool m_cut = false;
};

} // namespace lunso::base
