#pragma once
// Operating-system error texts in the one form every subsystem prints:
// "<description> (os error N)".
#include <string>

namespace lunso::base {

// The text for errno value `err`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The text for the current errno.
std::string last_os_error_text();

} // namespace lunso::base
