// What the workspace's command adapters share: an argument read and a reply built from a Result.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "dispatch/dispatcher.h"
#include "desktop/workspace/resolve.h"

namespace lunso::workspace {

// The result as its JSON form, or its error code as the rejection.
template <typename T>
shell::Reply json_or_error(Result<T> result) {
  if (!result) return dispatch::reject(std::move(result.error()));
  return shell::Reply(to_json(*result));
}

// A string argument, empty when absent.
inline std::string string_arg(const dispatch::Args& args, std::string_view key) {
  return args.get<std::string>(key).value_or("");
}

} // namespace lunso::workspace
