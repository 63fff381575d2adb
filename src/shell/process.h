#pragma once
// The running program as the system sees it, and starting it again.
#include <string>
#include <vector>

namespace lunso::shell {

// The process's arguments as the system passed them, argument 0 first, bytes unchanged.
std::vector<std::string> current_arguments();

// Starts `path` with `argv` (argument 0 first) as a process of its own that this one does not
// wait for. Descriptors beyond the standard three are closed in the child, SIGPIPE is back at
// its default and no signal is blocked. False when the process could not be created.
bool spawn_detached(const std::string& path, const std::vector<std::string>& argv);

} // namespace lunso::shell
