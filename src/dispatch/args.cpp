/*
 * Reads the JSON body of a call into typed C++ values, or produces the complete text that refuses
 * the call. A key first goes through `Args::lookup`, the value found goes through the
 * `read_json_as` for the wanted type, and the bare detail of a failure is framed with key and
 * command by `invalid_args_text`. `take_declared_args` follows the same path for the parameters
 * the command table declares, but keeps only the first error and drops the values. The call itself
 * is never changed, and views read from it point into its body, so the body must outlive them.
 */
#include "dispatch/args.h"

#include <charconv>
#include <cmath>

namespace lunso::dispatch {

// Puts the frame around a bare detail. Key `path` of `read_workspace_file`, when absent, gives
// "invalid args `path` for command `read_workspace_file`: command read_workspace_file missing
// required key path".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += detail;
  return out;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out += command;
  out += " missing required key ";
  out += key;
  return out;
}

// The detail for a call whose body is bytes, where no key can be looked up at all; `Args::lookup`
// gives it for optional keys too.
std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out += command;
  out += " expected a value for key ";
  out += key;
  out += " but the IPC call used a bytes payload";
  return out;
}

namespace {

// What a command needs that a process without a display lacks, in the caller's words. The
// desktop's services are registered only by the program's windows.
std::string_view needed_service(std::string_view argument) {
  struct Service {
    std::string_view argument;
    std::string_view words;
  };
  // Keyed by the argument name the caller passes to `Args::state`, so a renamed argument must be
  // renamed here as well or it falls back to the general wording.
  static constexpr Service kServices[] = {
      {"trash", "the desktop's trash"},
      {"opener", "the desktop's file manager and opener"},
      {"clipboard", "the desktop's clipboard"},
      {"picker", "a file chooser"},
      {"dialog", "a file chooser"},
      {"app", "the program's windows"},
  };
  for (const auto& s : kServices) {
    if (s.argument == argument) return s.words;
  }
  // An empty view means no entry, and `state_missing_text` then names the argument itself.
  return {};
}

} // namespace

// Argument `clipboard` of `attach_clipboard` gives "`attach_clipboard` cannot run here: it needs
// the desktop's clipboard, which this process, running without a display, does not have".
std::string state_missing_text(std::string_view argument, std::string_view command) {
  std::string out = "`";
  out += command;
  out += "` cannot run here: ";
  if (auto words = needed_service(argument); !words.empty()) {
    out += "it needs ";
    out += words;
    out += ", which this process, running without a display, does not have";
  } else {
    out += "its `";
    out += argument;
    out += "` is not set up in this process";
  }
  return out;
}

namespace {

// Shortest text that reads back to the same double; a whole number keeps ".0".
std::string float_text(double v) {
  // NaN and the infinities are settled before the conversion: `to_chars` spells them without a
  // point or an "e", so the last step would add ".0" to them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "?";
  std::string out(buf, end);
  // 5.0 is written as "5" and becomes "5.0", which keeps it apart from the integer 5 in a message;
  // "1.5" and "1e+300" stay as they are.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

} // namespace

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned and signed numbers are read through their own types, since 9223372036854775808 fits
    // only the unsigned one and -1 only the signed one.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      // Quoted and escaped like a JSON string; invalid UTF-8 shows as U+FFFD.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  // Each case above returns, so this is reached only by a type outside the enumeration.
  return "null";
}

// The boolean true where text is wanted gives "invalid type: boolean `true`, expected a string".
std::string invalid_type_detail(const Json& value, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe_json(value);
  out += ", expected ";
  out += expected;
  return out;
}

// Accepts whatever is there, null included, and copies it; `take_record` checks the shape
// afterwards.
template <>
std::expected<Json, std::string> read_json_as<Json>(const Json& value) {
  return value;
}

template <>
std::expected<std::string, std::string> read_json_as<std::string>(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_detail(value, "a string"));
  return value.get_ref<const std::string&>();
}

template <>
std::expected<std::string_view, std::string> read_json_as<std::string_view>(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_detail(value, "a string"));
  // `get_ref` yields the string stored inside `value`. Going through `get<std::string>()` would
  // create a temporary and leave the view dangling.
  return std::string_view(value.get_ref<const std::string&>());
}

template <>
std::expected<bool, std::string> read_json_as<bool>(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_detail(value, "a boolean"));
  return value.get<bool>();
}

template <>
std::expected<std::uint64_t, std::string> read_json_as<std::uint64_t>(const Json& value) {
  // The unsigned test must come first because `is_number_integer` is true for unsigned numbers as
  // well. Read as signed, a value above the signed maximum would turn negative and be refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t n = value.get<std::int64_t>();
    // A signed number that is not negative, as code building JSON from an `int` may store it, is
    // accepted like an unsigned one.
    if (n >= 0) return static_cast<std::uint64_t>(n);
    // A negative whole number has the right type but no unsigned value.
    return std::unexpected("invalid value: " + describe_json(value) + ", expected u64");
  }
  return std::unexpected(invalid_type_detail(value, "u64"));
}

template <>
std::expected<double, std::string> read_json_as<double>(const Json& value) {
  // Integers pass too, so 3 is read as 3.0; whole numbers beyond 2^53 may be rounded.
  if (!value.is_number()) return std::unexpected(invalid_type_detail(value, "f64"));
  return value.get<double>();
}

template <>
std::expected<std::vector<std::string>, std::string> read_json_as<std::vector<std::string>>(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_detail(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    // The first bad element ends the reading, and its error does not tell its position: ["a", 5]
    // gives "invalid type: integer `5`, expected a string". An empty array gives an empty list.
    auto text = read_json_as<std::string>(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

template <>
std::expected<std::vector<StringPair>, std::string> read_json_as<std::vector<StringPair>>(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_detail(value, "a sequence"));
  std::vector<StringPair> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_array()) return std::unexpected(invalid_type_detail(item, "a tuple of size 2"));
    // Elements are read in order, so a bad first element is reported before a short pair.
    std::string parts[2];
    // [5] fails on the type of its first element, while ["a"] passes the first round and fails in
    // the second with "invalid length 1".
    for (std::size_t i = 0; i < 2; ++i) {
      if (i >= item.size()) {
        return std::unexpected("invalid length " + std::to_string(item.size()) + ", expected a tuple of size 2");
      }
      auto text = read_json_as<std::string>(item[i]);
      if (!text) return std::unexpected(std::move(text.error()));
      parts[i] = std::move(*text);
    }
    // Extra elements are refused only after the first two were read as strings, so ["a", 5, "c"]
    // reports the 5 and not the length 3.
    if (item.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(item.size()) + ", expected fewer elements in array");
    }
    out.emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return out;
}

// Three outcomes: an error text, a null pointer for an absent optional argument, or a pointer into
// the call's body. A required argument never yields the null pointer, which is why `get`
// dereferences the result unchecked.
std::expected<const Json*, std::string> Args::lookup(std::string_view key, bool optional) const {
  const Json* body = std::get_if<Json>(&m_call.body);
  if (body == nullptr) return std::unexpected(invalid(key, bytes_payload_detail(m_info.name, key)));
  // A body that is not an object has no keys; keys nobody asks for are ignored.
  const Json* value = nullptr;
  if (body->is_object()) {
    auto it = body->find(key);
    if (it != body->end()) value = &*it;
  }
  // Null counts as absent only for an optional argument. For a required one it is passed on, so
  // `get<std::string>` reports a wrong type rather than a missing key.
  if (value == nullptr || (optional && value->is_null())) {
    if (optional) return nullptr;
    return std::unexpected(invalid(key, missing_key_detail(m_info.name, key)));
  }
  return value;
}

bool Args::has_key(std::string_view key) const {
  const Json* body = std::get_if<Json>(&m_call.body);
  return body != nullptr && body->is_object() && body->contains(key);
}

// The comparison is exact, including case. On a mismatch the choices are listed in the order
// given, each in backquotes, as in "unknown variant `skip`, expected one of `replace`,
// `keepBoth`".
std::expected<std::string, std::string> Args::one_of(std::string_view key,
                                                     std::span<const std::string_view> choices) const {
  auto text = get<std::string>(key);
  if (!text) return text;
  for (std::string_view c : choices) {
    if (c == *text) return text;
  }
  std::string detail = "unknown variant `" + *text + "`, expected one of ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += "`";
    detail += choices[i];
    detail += "`";
  }
  return std::unexpected(invalid(key, detail));
}

std::expected<std::string, std::string> Args::webview_window() const {
  // Without the hook the window is taken to hold only its own page and is accepted. With it, a
  // single label that differs from the window's own is enough to refuse.
  if (m_hooks.webviews_of) {
    for (const std::string& label : m_hooks.webviews_of(m_call.window_label)) {
      if (label != m_call.window_label) return std::unexpected(std::string(kNotWebviewWindow));
    }
  }
  return m_call.window_label;
}

namespace {

std::vector<std::string_view> split_choices(std::string_view choices) {
  std::vector<std::string_view> out;
  while (true) {
    const auto bar = choices.find('|');
    // Without a further bar `bar` is `npos`, and `substr` then takes the whole rest, so the last
    // choice is stored before the loop ends. The parts are views into `choices`.
    out.push_back(choices.substr(0, bar));
    if (bar == std::string_view::npos) break;
    choices.remove_prefix(bar + 1);
  }
  return out;
}

// Reads the argument as T just to learn whether it can be read, and drops the value. An empty
// result means success, a filled one carries the rejection text.
template <typename T>
std::optional<std::string> take_one(const Args& args, const Param& param) {
  if (param.optional) {
    auto v = args.optional<T>(param.key);
    if (!v) return std::move(v.error());
  } else {
    auto v = args.get<T>(param.key);
    if (!v) return std::move(v.error());
  }
  return std::nullopt;
}

std::optional<std::string> take_record(const Args& args, const Param& param) {
  // The owner reads the record's fields; here only its outer shape is checked.
  std::optional<Json> value;
  if (param.optional) {
    auto v = args.optional<Json>(param.key);
    if (!v) return std::move(v.error());
    value = std::move(*v);
  } else {
    auto v = args.get<Json>(param.key);
    if (!v) return std::move(v.error());
    value = std::move(*v);
  }
  // An array passes as well as an object. An absent optional record leaves `value` empty and
  // passes, while null for a required one is refused here, as `get<Json>` lets it through.
  if (value && !value->is_object() && !value->is_array()) {
    return args.invalid(param.key, invalid_type_detail(*value, "struct " + std::string(param.choices)));
  }
  return std::nullopt;
}

} // namespace

// The declared order decides which error the caller sees when several arguments are bad, since the
// loop stops at the first.
std::optional<std::string> take_declared_args(const Args& args) {
  for (const Param& param : args.info().sent_args()) {
    std::optional<std::string> error;
    switch (param.type) {
      case ArgType::None:
        break;
      case ArgType::String:
        error = take_one<std::string>(args, param);
        break;
      case ArgType::Bool:
        error = take_one<bool>(args, param);
        break;
      case ArgType::U64:
        error = take_one<std::uint64_t>(args, param);
        break;
      case ArgType::F64:
        error = take_one<double>(args, param);
        break;
      case ArgType::Strings:
        error = take_one<std::vector<std::string>>(args, param);
        break;
      case ArgType::StringPairs:
        error = take_one<std::vector<StringPair>>(args, param);
        break;
      // `one_of` has no optional form, so `param.optional` is not consulted here; the only
      // argument of this type in the table, `onConflict`, is required.
      case ArgType::OneOf: {
        const auto choices = split_choices(param.choices);
        auto v = args.one_of(param.key, choices);
        if (!v) error = std::move(v.error());
        break;
      }
      case ArgType::Record:
        error = take_record(args, param);
        break;
    }
    if (error) return error;
  }
  return std::nullopt;
}

std::optional<std::string> several_missing_keys(const Args& args) {
  // A bytes body has no keys to count; `Args::lookup` has its own text for that case.
  if (args.raw_body() != nullptr) return std::nullopt;
  std::vector<std::string_view> missing;
  for (const Param& param : args.info().sent_args()) {
    if (param.type != ArgType::None && !param.optional && !args.has_key(param.key)) missing.push_back(param.key);
  }
  // With one key missing, the ordinary rejection from `Args::lookup` already says everything.
  if (missing.size() < 2) return std::nullopt;
  // `write_wiki_page` called with only `tree` gives the usual text for `id`, followed by " (also
  // missing: text)". A key sent as null is not listed, because `has_key` counts it as present.
  std::string text = args.invalid(missing[0], missing_key_detail(args.command(), missing[0]));
  text += " (also missing: ";
  for (std::size_t i = 1; i < missing.size(); ++i) {
    if (i > 1) text += ", ";
    text += missing[i];
  }
  text += ")";
  return text;
}

} // namespace lunso::dispatch
