#include "base/json.h"

#include "base/json_cursor.h"
#include "base/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <deque>
#include <unordered_map>
#include <vector>

namespace lunso::base {
namespace {

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
// nlohmann's message without its "[json.exception...] " tag, as valid UTF-8. nlohmann quotes the
// token it last read whole (a string of a megabyte, when that is where it failed): only its
// start is kept, so that a message never grows with the input.
std::string strip_exception_tag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  constexpr std::string_view kLastRead = "last read: '";
  const auto at = what.find(kLastRead);
  if (at == std::string_view::npos) return lossy_utf8(what);
  std::string_view token = what.substr(at + kLastRead.size());
  // What nlohmann writes after the token is short: "'" alone, or "'; expected " and a kind.
  std::string_view after = "'";
  const auto expected = token.rfind("'; expected ");
  if (expected != std::string_view::npos && token.size() - expected <= 128) {
    after = token.substr(expected);
    token = token.substr(0, expected);
  } else if (token.ends_with('\'')) {
    token.remove_suffix(1);
  }
  return lossy_utf8(what.substr(0, at + kLastRead.size())) + excerpt(token) + lossy_utf8(after);
}

// Builds the value like nlohmann's own DOM parser, with two extra refusals.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(JsonParseOptions options) : m_options(options) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool val) override { return put(Json(val)); }
  bool number_integer(number_integer_t val) override { return put(Json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(Json(val)); }
  // nlohmann itself refuses a number too large for a double ("number overflow").
  bool number_float(number_float_t val, const string_t&) override { return put(Json(val)); }
  bool string(string_t& val) override { return put(Json(std::move(val))); }
  bool binary(binary_t& val) override { return put(Json::binary(std::move(val))); }

  bool start_object(std::size_t) override {
    if (!open(Json::object())) return false;
    m_objects.emplace_back();
    return true;
  }
  bool key(string_t& val) override {
    OpenObject& open = m_objects.back();
    const auto [at, fresh] = open.index.try_emplace(val, open.members.size());
    if (!fresh && m_options.reject_duplicate_keys) {
      std::string message = "duplicate key";
      if (val.size() <= 64) message += " " + Json(val).dump(-1, ' ', false, Json::error_handler_t::replace);
      return fail(std::move(message));
    }
    if (!fresh) {
      m_slot = &open.members[at->second].second;  // the last value wins, in the first one's place
      return true;
    }
    open.members.emplace_back(std::move(val), Json());
    m_slot = &open.members.back().second;
    return true;
  }
  bool end_object() override {
    // The ordered map is a plain vector searched from the front: the members, all known to
    // differ, go in directly, at once.
    auto& entries = static_cast<Json::object_t::Container&>(*m_stack.back()->get_ptr<Json::object_t*>());
    auto& members = m_objects.back().members;
    entries.reserve(members.size());
    for (auto& [key, value] : members) entries.emplace_back(std::move(key), std::move(value));
    m_stack.pop_back();
    m_objects.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(strip_exception_tag(ex.what()));
  }

  Json take() { return std::move(m_root); }
  const std::string& error() const { return m_error; }

 private:
  bool fail(std::string message) {
    if (m_error.empty()) m_error = std::move(message);
    return false;
  }

  bool open(Json empty) {
    if (m_stack.size() >= m_options.max_depth) {
      return fail("nesting deeper than " + std::to_string(m_options.max_depth) + " levels");
    }
    Json* place = insert(std::move(empty));
    m_stack.push_back(place);
    return true;
  }

  bool put(Json value) {
    insert(std::move(value));
    return true;
  }

  // The pointers on the stack stay valid: a container only grows while it is the top,
  // and its parents are not touched until it is closed.
  Json* insert(Json value) {
    if (m_stack.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json& top = *m_stack.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *m_slot = std::move(value);
    return m_slot;
  }

  // An open object's members, kept apart until it closes: the ordered map's entries have a
  // const key, so a vector of them that grows copies every value it already holds.
  struct OpenObject {
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;  // key to place in `members`
  };

  JsonParseOptions m_options;
  Json m_root;
  std::vector<Json*> m_stack;
  std::deque<OpenObject> m_objects;  // a deque: opening one never moves the others' members
  Json* m_slot = nullptr;
  std::string m_error;
};

// Compact JSON as nlohmann writes it, byte for byte. nlohmann passes every byte of a string
// through its UTF-8 decoder one at a time; long strings (a request line, an agent's output)
// are most of what the program writes, so runs that need no escape are copied at once here.
// False for what only nlohmann writes (invalid UTF-8, binary values): the caller leaves the
// whole value to it.
class CompactWriter {
 public:
  static constexpr std::size_t kClosingRoom = 64;

  // Writes after what `out` holds already.
  explicit CompactWriter(std::string out = {}) : m_out(std::move(out)) {}

  bool value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        m_out += "null";
        return true;
      case Json::value_t::boolean:
        m_out += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
        return number(v.get<Json::number_integer_t>());
      case Json::value_t::number_unsigned:
        return number(v.get<Json::number_unsigned_t>());
      case Json::value_t::number_float:
        m_out += v.dump();  // the shortest form that reads back, as nlohmann finds it
        return true;
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Json::value_t::array: {
        m_out.push_back('[');
        bool first = true;
        for (const Json& item : v) {
          if (!first) m_out.push_back(',');
          first = false;
          if (!value(item)) return false;
        }
        m_out.push_back(']');
        return true;
      }
      case Json::value_t::object: {
        m_out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) m_out.push_back(',');
          first = false;
          if (!string(it.key())) return false;
          m_out.push_back(':');
          if (!value(it.value())) return false;
        }
        m_out.push_back('}');
        return true;
      }
      default:
        return false;
    }
  }
  std::string take() { return std::move(m_out); }

 private:
  template <typename T>
  bool number(T n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    m_out.append(buf, end);
    return true;
  }

  bool string(std::string_view s) {
    if (!is_valid_utf8(s)) return false;
    // One growth for a long one, escapes aside, with room for what closes the value around it:
    // a long string is most of its value, and growing past it would double the whole.
    m_out.reserve(m_out.size() + s.size() + 2 + kClosingRoom);
    m_out.push_back('"');
    while (!s.empty()) {
      const std::size_t run = json_plain_run(s.data(), s.size());
      m_out.append(s.data(), run);
      if (run == s.size()) break;
      escape(static_cast<unsigned char>(s[run]));
      s.remove_prefix(run + 1);
    }
    m_out.push_back('"');
    return true;
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"': m_out += "\\\""; return;
      case '\\': m_out += "\\\\"; return;
      case '\b': m_out += "\\b"; return;
      case '\f': m_out += "\\f"; return;
      case '\n': m_out += "\\n"; return;
      case '\r': m_out += "\\r"; return;
      case '\t': m_out += "\\t"; return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        m_out.append(u, sizeof u);
      }
    }
  }

  std::string m_out;
};

// Reads valid JSON straight into the builder, as nlohmann would: nlohmann reads a byte at a time
// through its lexer, far slower on a long string. What it does not read the same way (a byte
// order mark, nesting deeper than it recurses, a number out of the double's range, and every
// error) gives false, and the caller reads the whole text again through nlohmann, which then
// also words the error.
class FastReader {
 public:
  FastReader(std::string_view text, StrictBuilder& builder) : m_p(text.data()), m_end(text.data() + text.size()), m_builder(builder) {}

  bool read() {
    if (!value(0)) return false;
    space();
    return m_p == m_end;
  }

 private:
  // Deeper nesting than this is left to nlohmann, whose parser does not recurse.
  static constexpr std::size_t kMaxDepth = 512;

  void space() {
    while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
  }
  bool take(char c) {
    space();
    if (m_p == m_end || *m_p != c) return false;
    ++m_p;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(m_end - m_p) < w.size() || std::string_view(m_p, w.size()) != w) return false;
    m_p += w.size();
    return true;
  }

  bool value(std::size_t depth) {
    space();
    if (m_p == m_end || depth > kMaxDepth) return false;
    switch (*m_p) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string s;
        return string(s) && m_builder.string(s);
      }
      case 't': return word("true") && m_builder.boolean(true);
      case 'f': return word("false") && m_builder.boolean(false);
      case 'n': return word("null") && m_builder.null();
      default: return number();
    }
  }

  bool object(std::size_t depth) {
    ++m_p;
    if (!m_builder.start_object(static_cast<std::size_t>(-1))) return false;
    if (take('}')) return m_builder.end_object();
    do {
      std::string key;
      space();
      if (!string(key) || !m_builder.key(key) || !take(':') || !value(depth + 1)) return false;
    } while (take(','));
    return take('}') && m_builder.end_object();
  }

  bool array(std::size_t depth) {
    ++m_p;
    if (!m_builder.start_array(static_cast<std::size_t>(-1))) return false;
    if (take(']')) return m_builder.end_array();
    do {
      if (!value(depth + 1)) return false;
    } while (take(','));
    return take(']') && m_builder.end_array();
  }

  bool string(std::string& out) {
    if (m_p == m_end || *m_p != '"') return false;
    ++m_p;
    for (;;) {
      const std::size_t run = json_plain_run(m_p, static_cast<std::size_t>(m_end - m_p));
      out.append(m_p, run);
      m_p += run;
      if (m_p == m_end) return false;
      if (*m_p == '"') {
        ++m_p;
        return is_valid_utf8(out);
      }
      // An escape; a raw control character is none.
      const std::size_t used = read_json_escape(m_p, static_cast<std::size_t>(m_end - m_p), &out);
      if (used == 0) return false;
      m_p += used;
    }
  }

  // A number as nlohmann reads it: a whole one as a 64-bit integer (unsigned unless negative),
  // any other, and a whole one too large for 64 bits, as the nearest double. One out of the
  // double's range is left to nlohmann.
  bool number() {
    const char* start = m_p;
    if (m_p != m_end && *m_p == '-') ++m_p;
    const char* digits = m_p;
    skip_digits();
    if (m_p == digits || (*digits == '0' && m_p - digits > 1)) return false;
    bool whole = true;
    if (m_p != m_end && *m_p == '.') {
      whole = false;
      if (!skip_digits(1)) return false;
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
      whole = false;
      if (m_p + 1 != m_end && (m_p[1] == '+' || m_p[1] == '-')) ++m_p;
      if (!skip_digits(1)) return false;
    }
    if (whole && *start == '-') {
      Json::number_integer_t n = 0;
      if (std::from_chars(start, m_p, n).ec == std::errc()) return m_builder.number_integer(n);
    } else if (whole) {
      Json::number_unsigned_t n = 0;
      if (std::from_chars(start, m_p, n).ec == std::errc()) return m_builder.number_unsigned(n);
    }
    double d = 0;
    const auto [end, error] = std::from_chars(start, m_p, d);
    return error == std::errc() && end == m_p && m_builder.number_float(d, std::string(start, m_p));
  }

  // Digits from here, after skipping `lead` bytes (a "." or an "e" and its sign); false when
  // there are none.
  bool skip_digits(std::size_t lead = 0) {
    m_p += lead;
    const char* first = m_p;
    while (m_p != m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
    return m_p != first;
  }

  const char* m_p;
  const char* m_end;
  StrictBuilder& m_builder;
};

Json sanitized(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return Json(lossy_utf8(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(sanitized(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[lossy_utf8(it.key())] = sanitized(it.value());
      return out;
    }
    default:
      return value;
  }
}

std::string dump_safely(const Json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const Json::type_error&) {
    // invalid UTF-8 in a string or key: written again below
  } catch (...) {
    return "null";
  }
  try {
    return sanitized(value).dump(indent);
  } catch (...) {
  }
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
  }
  return "null";
}

} // namespace

std::optional<Json> parse_or_none(std::string_view text) {
  auto parsed = parse_strict(text, {.reject_duplicate_keys = false});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<Json, std::string> parse_strict(std::string_view text, JsonParseOptions options) {
  try {
    {
      StrictBuilder builder(options);
      if (FastReader(text, builder).read()) return builder.take();
    }
    StrictBuilder builder(options);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false)) {
      std::string error = builder.error();
      if (error.empty()) error = "invalid JSON";
      return std::unexpected(std::move(error));
    }
    // nlohmann takes a NUL byte for the end of the input, so "{}\0junk" would pass. A NUL
    // inside a value is already refused, so one found here lies after the value.
    if (text.find('\0') != std::string_view::npos) return std::unexpected("unexpected NUL byte after the JSON value");
    return builder.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory while reading JSON");
  } catch (const std::exception& ex) {
    return std::unexpected(strip_exception_tag(ex.what()));
  } catch (...) {
    return std::unexpected("invalid JSON");
  }
}

std::string dump_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

void append_json(std::string& out, const Json& value) {
  const std::size_t start = out.size();
  CompactWriter writer(std::move(out));
  const bool written = writer.value(value);
  out = writer.take();
  if (written) return;
  out.resize(start);
  out += dump_safely(value, -1);
}

std::string dump_json_pretty(const Json& value, int indent) { return dump_safely(value, indent < 0 ? 0 : indent); }

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &*it;
  }
  return nullptr;
}

std::optional<std::string> as_string(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get_ref<const Json::boolean_t&>();
}

std::optional<std::int64_t> as_int(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get_ref<const Json::number_unsigned_t&>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get_ref<const Json::number_integer_t&>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_uint(const Json& value) {
  if (value.is_number_unsigned()) return value.get_ref<const Json::number_unsigned_t&>();
  if (value.is_number_integer()) {
    const auto i = value.get_ref<const Json::number_integer_t&>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> as_double(const Json& value) {
  if (value.is_number_float()) return value.get_ref<const Json::number_float_t&>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
  if (value.is_number_integer()) return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
  return std::nullopt;
}

namespace {
template <typename F>
auto member_as(const Json& object, std::string_view key, F convert) -> decltype(convert(object)) {
  const Json* member = find_member(object, key);
  if (!member) return std::nullopt;
  return convert(*member);
}
} // namespace

std::optional<std::string> get_string(const Json& object, std::string_view key) {
  return member_as(object, key, as_string);
}
std::optional<bool> get_bool(const Json& object, std::string_view key) { return member_as(object, key, as_bool); }
std::optional<std::int64_t> get_int(const Json& object, std::string_view key) {
  return member_as(object, key, as_int);
}
std::optional<std::uint64_t> get_uint(const Json& object, std::string_view key) {
  return member_as(object, key, as_uint);
}
std::optional<double> get_double(const Json& object, std::string_view key) {
  return member_as(object, key, as_double);
}

} // namespace lunso::base
