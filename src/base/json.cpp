#include "base/json.h"

#include "base/text.h"

#include <limits>
#include <new>
#include <unordered_set>
#include <vector>

namespace lunso::base {
namespace {

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string strip_exception_tag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return lossy_utf8(what);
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
    m_keys.emplace_back();
    return true;
  }
  bool key(string_t& val) override {
    const bool fresh = m_keys.back().insert(val).second;
    if (!fresh && m_options.reject_duplicate_keys) {
      std::string message = "duplicate key";
      if (val.size() <= 64) message += " " + Json(val).dump(-1, ' ', false, Json::error_handler_t::replace);
      return fail(std::move(message));
    }
    auto& object = *m_stack.back()->get_ptr<Json::object_t*>();
    if (!fresh) {
      m_slot = &object[val];  // the last value wins, in the first one's place
      return true;
    }
    // The ordered map is a plain vector searched from the front; a key known to be new
    // is appended directly, so that large objects do not take quadratic time.
    auto& entries = static_cast<Json::object_t::Container&>(object);
    entries.emplace_back(std::move(val), Json());
    m_slot = &entries.back().second;
    return true;
  }
  bool end_object() override {
    m_stack.pop_back();
    m_keys.pop_back();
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

  JsonParseOptions m_options;
  Json m_root;
  std::vector<Json*> m_stack;
  std::vector<std::unordered_set<std::string>> m_keys;
  Json* m_slot = nullptr;
  std::string m_error;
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

std::expected<Json, std::string> parse_strict(std::string_view text, JsonParseOptions options) {
  try {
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

std::string dump_json(const Json& value) { return dump_safely(value, -1); }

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
