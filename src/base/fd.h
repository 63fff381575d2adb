#pragma once
// An owned file descriptor, closed when destroyed. Move-only. And writing a whole buffer.
#include <cstddef>
#include <expected>

namespace lunso::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the owned descriptor (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes now; false when the close reports an error (a write the file system could not
  // finish shows up here). True when nothing was owned.
  bool close();

 private:
  int m_fd = -1;
};

// Writes all `size` bytes to the file, going on after short writes and interruptions; the
// errno value of a write that fails. (Sockets use net.h's write_all, which never raises SIGPIPE.)
std::expected<void, int> write_fully(int fd, const void* data, std::size_t size);

} // namespace lunso::base
