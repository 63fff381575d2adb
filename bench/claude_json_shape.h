#pragma once
// A user's ".claude.json" as the tool leaves it after months of use: pretty-printed with two
// spaces, thousands of "projects" entries, each with a "history" of prompts that hold escapes
// (line ends, quotes, backslashes, \u00e9 and surrogate pairs) and text outside ASCII, numbers
// and literals between them, and small "mcpServers" maps. Long plain strings, which every reader
// passes quickly, are what users' files do not hold.
#include <cstddef>
#include <cstdint>
#include <string>

namespace lunso::bench {

struct ClaudeJsonShape {
  // About this many bytes (the last project entry ends a little past it).
  std::size_t bytes = 5 << 20;
  // One of the project entries is this folder's, with a server map of its own.
  std::string workspace;
  std::uint64_t seed = 1;
};

// The text of such a file. Its top-level "mcpServers" holds one server of this product
// ("lunso-notes") and one other; the workspace's entry holds "lunso-project".
std::string claude_json_text(const ClaudeJsonShape& shape);

} // namespace lunso::bench
