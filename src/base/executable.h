#pragma once
// The running program's own executable.
#include <expected>
#include <string>

namespace lunso::base {

// The path of the running executable ("/proc/self/exe"), or the errno of reading it
// (ENAMETOOLONG when it does not fit PATH_MAX).
std::expected<std::string, int> current_executable();

} // namespace lunso::base
