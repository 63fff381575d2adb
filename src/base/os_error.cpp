#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace lunso::base {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

std::string last_os_error_text() { return os_error_text(errno); }

} // namespace lunso::base
