/*
 * Reads the link /proc/self/exe into a buffer of PATH_MAX bytes.
 */
#include "base/executable.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace lunso::base {

std::expected<std::string, int> current_executable() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(errno != 0 ? errno : EIO);
  // readlink cuts a long path off without an error, so a completely filled buffer counts as too
  // long.
  if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(ENAMETOOLONG);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

} // namespace lunso::base
