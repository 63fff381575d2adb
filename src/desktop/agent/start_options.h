#pragma once
// What the interface asks "agent_start" to run: `StartOptions` under the argument "opts", in a
// keyed (object) or positional (array) form, with `FolderChoice` nested in it as the answer to
// an earlier "folder-config:" rejection. Reading only: what the values mean is the start's.
#include <expected>
#include <optional>
#include <string>

#include "base/json.h"

namespace lunso::agent {

struct FolderChoice {
  std::string path;
  std::string choice;
  friend bool operator==(const FolderChoice&, const FolderChoice&) = default;
};

struct StartOptions {
  std::optional<std::string> provider;
  std::optional<std::string> resume;
  std::optional<std::string> resumeAt;
  std::string permissionMode;  // empty when missing
  std::string systemPrompt;    // empty when missing
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<FolderChoice> folderConfig;
  friend bool operator==(const StartOptions&, const StartOptions&) = default;
};

// The reader's message on failure ("invalid type: null, expected a string", "missing field
// `path`", ...), without the command's frame.
std::expected<FolderChoice, std::string> read_folder_choice(const base::Json& value);
std::expected<StartOptions, std::string> read_start_options(const base::Json& value);

} // namespace lunso::agent
