#pragma once
// Walks one JSON text without building it: for large files of which a caller needs a few
// members. The whole text is still checked, with the rules of parse_strict (a key given twice
// is allowed), so a text this cursor accepts is one that parse_strict reads, and the other way
// round. Read from a descriptor, the text passes through a small buffer, so a file of many
// megabytes costs neither its size in memory nor the faults of fresh pages.
//
// Use: enter the objects whose members matter, look at each member's key, and skip (or copy
// out the text of) every value; finish() tells whether the text was JSON after all. Once a
// step fails, every later step fails too.
#include <cstddef>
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

class JsonCursor {
 public:
  enum class Kind { Object, Array, String, Number, Literal, Bad };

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
  // error.
  bool next_member(std::string& key);

  // Checks and passes the next value; `raw`, when given, gets its text.
  bool skip(std::string* raw = nullptr);

  // True when the text held exactly one value, with only whitespace after it, and every step
  // went well. Skips what the caller did not read.
  bool finish();

  bool failed() const { return m_failed; }

 private:
  void skip_byte_order_mark();
  bool fail();
  bool more(std::size_t want);
  bool at_end() { return m_at >= m_end && !more(1); }
  char next_byte() { return m_at < m_end || more(1) ? m_p[m_at] : '\0'; }
  void skip_white();
  bool value(std::size_t depth);
  bool string(std::string* out);
  bool number();
  bool literal(std::string_view word);
  bool container(std::size_t depth, char close);

  const char* m_p = nullptr;  // the text, or the buffer of a descriptor
  std::size_t m_at = 0;
  std::size_t m_end = 0;
  int m_fd = -1;
  std::size_t m_piece = 0;
  bool m_eof = true;
  std::unique_ptr<char[]> m_buffer;
  // While a value's text is copied out: where in the buffer its uncopied part begins.
  std::string* m_copy = nullptr;
  std::size_t m_copy_at = 0;

  std::size_t m_max_depth;
  // One entry per entered object: whether a member was read from it.
  std::vector<bool> m_entered;
  bool m_started = false;
  bool m_failed = false;
};

} // namespace lunso::base
