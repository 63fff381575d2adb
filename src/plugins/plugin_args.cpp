/*
 * Reads the arguments of one call by key and words each failure as a full rejection text. The
 * constructor sorts the body into raw bytes, an argument object or some other JSON value; `find`
 * and `find_in` look members up in the object, and the typed readers check and convert what they
 * return. When a required key is absent, `missing` picks its text by which of those three bodies
 * the call had. `answer_blocking` stands apart: it hands a command's work to the pool and sends
 * back the result or a rejection.
 */
#include "base/text.h"
#include "plugins/plugin_args.h"

#include <cmath>
#include <exception>
#include <new>

#include "base/json.h"

namespace lunso::shell::plugins {

namespace {

// Booleans, numbers and strings show their value as well as their type: true gives "boolean
// `true`", while arrays and objects give only their kind. A string is put in whole, so a long
// argument makes a long error.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + base::dump_json(v) + "`";
    case Json::value_t::string: return "string " + base::dump_json(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// A function-local static, so the address that `m_object` takes from it outlives every call.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

} // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += detail;
  return out;
}

// Keeps pointers into `call`, not copies: the call must outlive this object, and its body must not
// be moved away while arguments are still being read.
CallArgs::CallArgs(std::string_view command, const Invoke& call) : m_command(command), m_headers(&call.headers) {
  if (const Json* json = std::get_if<Json>(&call.body)) {
    m_body = json;
    // A null body counts as an object without members, so a required key is reported as missing. A
    // body such as [1] leaves `m_object` null, and the same read fails with "invalid type:
    // sequence, expected a map".
    m_object = json->is_object() ? json : (json->is_null() ? &empty_object() : nullptr);
  } else {
    m_bytes = &std::get<Bytes>(call.body);
  }
}

std::optional<std::string> CallArgs::header(std::string_view name) const {
  auto it = m_headers->find(std::string(name));
  if (it == m_headers->end()) return std::nullopt;
  return it->second;
}

const Json* CallArgs::find(std::string_view key) const {
  if (!m_object) return nullptr;
  const Json* v = base::find_member(*m_object, key);
  // A member set to null reads the same as an absent one; `value` bypasses this to tell them
  // apart.
  return (v && !v->is_null()) ? v : nullptr;
}

const Json* CallArgs::find_in(std::string_view object_key, std::string_view key) const {
  const Json* object = find(object_key);
  // An "options" that is a number or an array is taken as absent, so the option readers return
  // empty results, not a type error.
  if (!object || !object->is_object()) return nullptr;
  const Json* v = base::find_member(*object, key);
  return (v && !v->is_null()) ? v : nullptr;
}

std::string CallArgs::missing(std::string_view key) const {
  // Raw calls must be tested first: their `m_object` is null too, but they have no `m_body`, which
  // the next branch dereferences.
  if (m_bytes) {
    return invalid_args_text(key, m_command,
                             "command " + m_command + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload");
  }
  if (!m_object) {
    return invalid_args_text(key, m_command, "invalid type: " + describe(*m_body) + ", expected a map");
  }
  return invalid_args_text(key, m_command, "command " + m_command + " missing required key " + std::string(key));
}

std::string CallArgs::wrong_type(std::string_view key, const Json& value, std::string_view expected) const {
  return invalid_args_text(key, m_command, "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::expected<std::string, std::string> CallArgs::string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return v->get<std::string>();
}

// Absent or null succeeds with an empty optional; a present value of another type is still an
// error.
std::expected<std::optional<std::string>, std::string> CallArgs::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<bool>, std::string> CallArgs::optional_bool(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

std::expected<std::uint64_t, std::string> CallArgs::uint(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  auto n = base::as_uint(*v);
  if (!n) return std::unexpected(wrong_type(key, *v, "a non-negative whole number"));
  return *n;
}

std::expected<std::optional<std::uint64_t>, std::string> CallArgs::optional_uint(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::uint64_t>();
  auto n = base::as_uint(*v);
  if (!n) return std::unexpected(wrong_type(key, *v, "a non-negative whole number"));
  return std::optional<std::uint64_t>(*n);
}

std::expected<std::int64_t, std::string> CallArgs::int64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  auto n = base::as_int(*v);
  if (!n) return std::unexpected(wrong_type(key, *v, "a whole number"));
  return *n;
}

std::expected<double, std::string> CallArgs::number(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  auto n = base::as_double(*v);
  // Infinities and NaN are refused like a wrong type, so callers can rely on a finite result.
  if (!n || !std::isfinite(*n)) return std::unexpected(wrong_type(key, *v, "a number"));
  return *n;
}

std::expected<std::vector<std::string>, std::string> CallArgs::strings(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(wrong_type(key, *v, "a sequence of strings"));
  std::vector<std::string> out;
  for (const Json& item : *v) {
    // One bad element fails the whole read, and the text describes that element, not the array:
    // ["a", true] gives "invalid type: boolean `true`, expected a string".
    if (!item.is_string()) return std::unexpected(wrong_type(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<Json, std::string> CallArgs::value(std::string_view key) const {
  if (!m_object) return std::unexpected(missing(key));
  // Looks the member up directly because `find` hides null: {"x": null} succeeds here with a JSON
  // null, and an absent "x" fails.
  const Json* v = base::find_member(*m_object, key);
  if (!v) return std::unexpected(missing(key));
  return *v;
}

std::expected<std::optional<std::string>, std::string> CallArgs::option_string(std::string_view object_key,
                                                                             std::string_view key) const {
  const Json* v = find_in(object_key, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<bool>, std::string> CallArgs::option_bool(std::string_view object_key,
                                                                    std::string_view key) const {
  const Json* v = find_in(object_key, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

std::expected<std::optional<std::uint64_t>, std::string> CallArgs::option_uint(std::string_view object_key,
                                                                             std::string_view key) const {
  const Json* v = find_in(object_key, key);
  if (!v) return std::optional<std::uint64_t>();
  auto n = base::as_uint(*v);
  if (!n) return std::unexpected(wrong_type(key, *v, "a non-negative whole number"));
  return std::optional<std::uint64_t>(*n);
}

void answer_blocking(AppHandle& app, Responder responder, std::function<Reply()> work) {
  // `work` runs on another thread, so it must own whatever it uses or keep it alive until then.
  app.spawn_blocking([responder, work = std::move(work)] {
    try {
      responder.respond(work());
    } catch (const std::bad_alloc&) {
      responder.reject("out of memory");
    } catch (const std::exception& e) {
      responder.reject(e.what());
    } catch (...) {
      responder.reject("the command failed");
    }
  });
}

std::string percent_decode(std::string_view text) { return base::percent_decode(text); }

} // namespace lunso::shell::plugins
