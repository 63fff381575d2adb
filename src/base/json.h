#pragma once
// JSON values keep their key order (replies, events and files are written in a fixed
// order). Nothing here throws: nlohmann's exceptions are caught where they arise.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lunso::base {

using Json = nlohmann::ordered_json;

struct JsonParseOptions {
  // A key given twice in one object refuses the text (nlohmann would keep the last).
  bool reject_duplicate_keys = true;
  // Arrays and objects nested deeper than this refuse the text; "[]" is depth 1.
  std::size_t max_depth = 128;
};

// Reads exactly one JSON value; space, tab, line feed and carriage return may surround
// it, anything else after it is an error. Numbers too large for a 64-bit float are
// refused rather than read as infinity. The error is a one-line message.
std::expected<Json, std::string> parse_strict(std::string_view text, JsonParseOptions options = {});
// Another program's JSON: a repeated key keeps its last value; none when the text is not JSON.
std::optional<Json> parse_or_none(std::string_view text);

// Compact and indented text of a value. Strings and keys that are not valid UTF-8 are
// written with each maximal invalid subpart replaced by U+FFFD instead of throwing.
std::string dump_json(const Json& value);
// dump_json's text appended to `out`: a large value is written once, not written and then copied.
void append_json(std::string& out, const Json& value);
std::string dump_json_pretty(const Json& value, int indent = 2);

// Typed reads that never throw: nothing when the value (or the member) is missing or of
// another type.
// The member `key` of an object; nullptr when `object` is not an object or lacks it.
const Json* find_member(const Json& object, std::string_view key);

std::optional<std::string> as_string(const Json& value);
std::optional<bool> as_bool(const Json& value);
// Whole numbers only: a fraction ("1.0" included) or a value out of range gives nothing.
std::optional<std::int64_t> as_int(const Json& value);
std::optional<std::uint64_t> as_uint(const Json& value);
// Any number.
std::optional<double> as_double(const Json& value);

std::optional<std::string> get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
std::optional<std::int64_t> get_int(const Json& object, std::string_view key);
std::optional<std::uint64_t> get_uint(const Json& object, std::string_view key);
std::optional<double> get_double(const Json& object, std::string_view key);

} // namespace lunso::base
