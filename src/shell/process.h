#pragma once
// The running program as the system sees it, and starting it again.
#include <expected>
#include <string>
#include <vector>

namespace lunso::shell {

// The process's arguments as the system passed them, argument 0 first, bytes unchanged.
std::vector<std::string> current_arguments();

struct DetachedOptions {
  // The process leads a process group of its own, outside ours.
  bool own_group = false;
  // Its standard input, output and error are /dev/null rather than ours.
  bool null_streams = false;
};

// Starts `path` with `argv` (argument 0 first) as a process of its own that this one does not
// wait for and that outlives it. Descriptors beyond the standard three are closed in it, SIGPIPE
// is back at its default and no signal is blocked. The errno value when the process could not be
// created or its program could not be started.
std::expected<void, int> spawn_detached(const std::string& path, const std::vector<std::string>& argv,
                                        DetachedOptions options = {});

} // namespace lunso::shell
