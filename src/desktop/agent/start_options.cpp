/*
 * Reads the start options out of JSON, stopping at the first error and returning its text. Objects
 * and arrays meet in `read_field`, which stores one value by its position: the object form finds
 * that position by looking the key up in `kFields`, the array form uses the element's index.
 * Unknown keys are skipped and absent fields keep their defaults, while arrays are also held to a
 * minimum and a maximum length.
 */
#include "desktop/agent/start_options.h"

#include <algorithm>
#include <vector>

#include "dispatch/args.h"

namespace lunso::agent {
namespace {

using base::Json;

std::string expected_string(const Json& value) { return dispatch::invalid_type_detail(value, "a string"); }

std::expected<std::string, std::string> read_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(expected_string(value));
  return value.get<std::string>();
}

// Null gives an empty optional, the same result as a missing field; any other value that is not a
// string is an error.
std::expected<std::optional<std::string>, std::string> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<FolderChoice>, std::string> read_optional_choice(const Json& value) {
  if (value.is_null()) return std::optional<FolderChoice>();
  auto choice = read_folder_choice(value);
  if (!choice) return std::unexpected(std::move(choice.error()));
  return std::optional<FolderChoice>(std::move(*choice));
}

std::string too_long(std::size_t n) { return "invalid length " + std::to_string(n) + ", expected fewer elements in array"; }

// Field `index` (in field order) of the options from `value`.
std::optional<std::string> read_field(StartOptions& opts, std::size_t index, const Json& value) {
  // Both helpers return the error text, so an empty result means the field was stored.
  auto optional_into = [&](std::optional<std::string>& field) -> std::optional<std::string> {
    auto text = read_optional_text(value);
    if (!text) return std::move(text.error());
    field = std::move(*text);
    return std::nullopt;
  };
  // These fields are plain strings, so null is rejected here although leaving the key out is
  // accepted.
  auto text_into = [&](std::string& field) -> std::optional<std::string> {
    auto text = read_text(value);
    if (!text) return std::move(text.error());
    field = std::move(*text);
    return std::nullopt;
  };
  switch (index) {
    case 0: return optional_into(opts.provider);
    case 1: return optional_into(opts.resume);
    case 2: return optional_into(opts.resumeAt);
    case 3: return text_into(opts.permissionMode);
    case 4: return text_into(opts.systemPrompt);
    case 5: return optional_into(opts.model);
    case 6: return optional_into(opts.effort);
    // This is index 7, `folderConfig`. Both callers keep the index below the size of `kFields`, so
    // nothing else arrives here.
    default: {
      auto choice = read_optional_choice(value);
      if (!choice) return std::move(choice.error());
      opts.folderConfig = std::move(*choice);
      return std::nullopt;
    }
  }
}

// The order is shared with the switch in `read_field` and is also the order of the array form;
// moving a name here without its case would store values in the wrong field.
constexpr std::string_view kFields[] = {"provider", "resume",  "resumeAt", "permissionMode",
                                        "systemPrompt", "model", "effort", "folderConfig"};

// The members of an object in ascending byte order of their keys.
std::vector<std::pair<const std::string*, const Json*>> sorted_members(const Json& object) {
  // The pointers refer into `object`, which must outlive the result and stay unchanged. Sorting
  // makes the first error reported independent of the order in which the object holds its members.
  std::vector<std::pair<const std::string*, const Json*>> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(&it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return members;
}

} // namespace

std::expected<FolderChoice, std::string> read_folder_choice(const Json& value) {
  if (value.is_object()) {
    std::optional<std::string> path;
    std::optional<std::string> choice;
    for (const auto& [key, member] : sorted_members(value)) {
      // Keys come sorted, so a wrongly typed `choice` is reported before a wrongly typed `path`.
      // Missing fields are checked after the loop, where `path` comes first.
      std::optional<std::string>* field = *key == "path" ? &path : *key == "choice" ? &choice : nullptr;
      if (!field) continue;
      auto text = read_text(*member);
      if (!text) return std::unexpected(std::move(text.error()));
      *field = std::move(*text);
    }
    if (!path) return std::unexpected(std::string("missing field `path`"));
    if (!choice) return std::unexpected(std::string("missing field `choice`"));
    return FolderChoice{std::move(*path), std::move(*choice)};
  }
  if (value.is_array()) {
    auto short_by = [](std::size_t n) {
      return "invalid length " + std::to_string(n) + ", expected struct FolderChoice with 2 elements";
    };
    // Types and length are checked in element order: [5] reports the type of 5, ["a"] reports
    // length 1, and ["a","b","c"] reports length 3 only after both strings have been read.
    if (value.empty()) return std::unexpected(short_by(0));
    auto path = read_text(value[0]);
    if (!path) return std::unexpected(std::move(path.error()));
    if (value.size() < 2) return std::unexpected(short_by(1));
    auto choice = read_text(value[1]);
    if (!choice) return std::unexpected(std::move(choice.error()));
    if (value.size() > 2) return std::unexpected(too_long(value.size()));
    return FolderChoice{std::move(*path), std::move(*choice)};
  }
  return std::unexpected(dispatch::invalid_type_detail(value, "struct FolderChoice"));
}

std::expected<StartOptions, std::string> read_start_options(const Json& value) {
  StartOptions opts;
  if (value.is_object()) {
    for (const auto& [key, member] : sorted_members(value)) {
      auto field = std::find(std::begin(kFields), std::end(kFields), *key);
      if (field == std::end(kFields)) continue;
      if (auto error = read_field(opts, static_cast<std::size_t>(field - std::begin(kFields)), *member)) {
        return std::unexpected(std::move(*error));
      }
    }
    return opts;
  }
  if (value.is_array()) {
    // Two to eight elements are accepted, and fields past the end keep their defaults: ["codex",
    // null] sets the provider and leaves `resume` empty. With ten elements the first eight are
    // read, so a type error among them is reported ahead of the length.
    const std::size_t count = std::min<std::size_t>(value.size(), std::size(kFields));
    for (std::size_t i = 0; i < count; ++i) {
      if (auto error = read_field(opts, i, value[i])) return std::unexpected(std::move(*error));
      // Fewer than two elements: the count in the message is 1 also for an empty array.
      if (i == 0 && value.size() < 2) break;
    }
    if (value.size() < 2) return std::unexpected(std::string("invalid length 1, expected struct StartOptions with 8 elements"));
    if (value.size() > std::size(kFields)) return std::unexpected(too_long(value.size()));
    return opts;
  }
  return std::unexpected(dispatch::invalid_type_detail(value, "struct StartOptions"));
}

} // namespace lunso::agent
