/*
 * Gives a descriptor a single owner by emptying the source of every move, and writes whole
 * buffers.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace lunso::base {

Fd::~Fd() { reset(); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Fd::release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void Fd::reset(int fd) {
  // close(2) is not repeated on EINTR: Linux frees the descriptor regardless.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

bool Fd::close() {
  // Giving the descriptor up first keeps the destructor from closing it again, even when this
  // close fails.
  const int fd = release();
  return fd < 0 || ::close(fd) == 0;
}

std::expected<void, int> write_fully(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // After a write of 3 of 10 bytes, the next one starts at byte 3 with 7 left.
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace lunso::base
