#pragma once
// A small blocking-socket layer for the loopback servers and clients. Every descriptor is
// close-on-exec, so that child processes never inherit a socket; every write uses
// MSG_NOSIGNAL, so that a peer that went away gives EPIPE instead of a signal.
// Errors are errno values.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace lunso::base {

using Millis = std::chrono::milliseconds;

struct Listener {
  Fd fd;
  std::uint16_t port = 0;
};

// A TCP listener on 127.0.0.1. Port 0 lets the system choose; the chosen port is returned.
std::expected<Listener, int> listen_loopback(std::uint16_t port, int backlog = 128);

// Connects to 127.0.0.1:port. A positive `limit` bounds the wait (ETIMEDOUT when it runs
// out); zero or less waits as long as the system does. The socket is blocking afterwards.
std::expected<Fd, int> connect_loopback(std::uint16_t port, Millis limit);

// A Unix-domain stream socket bound to `path` and listening. ENAMETOOLONG when the path
// does not fit a socket address, EINVAL when it holds a NUL byte or is empty. An existing
// file at `path` is not removed (EADDRINUSE).
std::expected<Fd, int> listen_unix(std::string_view path, int backlog = 128);
std::expected<Fd, int> connect_unix(std::string_view path);

// Takes the next connection (accept4 with SOCK_CLOEXEC; interrupted calls are repeated).
// A positive `limit` bounds the wait: EAGAIN when nothing arrived in time.
std::expected<Fd, int> accept_connection(int listen_fd, Millis limit = Millis(0));

// Per-call time limits of the socket's reads and writes (SO_RCVTIMEO, SO_SNDTIMEO);
// zero removes the limit.
std::expected<void, int> set_receive_timeout(int fd, Millis limit);
std::expected<void, int> set_send_timeout(int fd, Millis limit);

// Writes all of `data`, going on after partial writes and interruptions. A write that
// runs into the send time limit gives EAGAIN; a closed peer gives EPIPE or ECONNRESET.
// Descriptors that are not sockets (pipes) are written with write(2).
std::expected<void, int> write_all(int fd, std::string_view data);

// Reads until the peer ends its side, but at most `max` bytes: a longer stream is cut
// (the rest stays unread).
std::expected<std::string, int> read_to_end(int fd, std::size_t max);

// The user id owning the other end of the loopback TCP connection `fd`: the socket whose local
// address is this one's peer and whose peer is this one, looked up in /proc/net/tcp and
// /proc/net/tcp6. A connection not yet accepted already carries its listener's owner. Nothing
// when no such socket is found.
std::optional<unsigned> loopback_peer_uid(int fd);

enum class ReadErrorKind {
  TooLong,   // the limit was reached without the terminator
  Eof,       // the peer closed before anything (more) came
  TimedOut,  // the receive time limit ran out
  Failed,    // any other error; see `err`
};

struct ReadError {
  ReadErrorKind kind;
  int err = 0;  // the errno for Failed and TimedOut
};

// A buffered reader over a descriptor it does not own. Bytes read past a line or a head
// stay buffered for the next call, so nothing that arrived together is lost.
class BufferedReader {
 public:
  explicit BufferedReader(int fd, std::size_t chunk = 8192);

  // The next line without its "\n" (a "\r" before it is kept for the caller to judge).
  // `max` counts the line's bytes with the "\n"; without a "\n" within `max` bytes the
  // result is TooLong and the bytes stay buffered. At the end of the stream a last line
  // without "\n" is returned as it is, and the call after it gives Eof. On TimedOut the
  // bytes read so far stay buffered and a later call goes on with them.
  std::expected<std::string, ReadError> read_line(std::size_t max);

  // An HTTP head up to and including the first "\r\n\r\n", at most `max` bytes in all.
  // TooLong, Eof (also when the peer closes in the middle of a head) and TimedOut leave
  // what was read in the buffer (`take_buffered`).
  std::expected<std::string, ReadError> read_head(std::size_t max);

  // Exactly `count` bytes (for a body after a head). Eof when the stream ends sooner; what
  // was read stays buffered.
  std::expected<std::string, ReadError> read_exact(std::size_t count);

  // Hands over and clears what is buffered.
  std::string take_buffered();
  std::size_t buffered() const { return m_buffer.size(); }

 private:
  // Reads once more, appending at most `room` bytes. Eof when nothing more comes.
  std::expected<void, ReadError> fill(std::size_t room);
  // Looks for `terminator` in the first `max` buffered bytes, reading more as needed.
  std::expected<std::string, ReadError> read_until(std::string_view terminator, std::size_t max, bool keep_terminator,
                                                   bool unterminated_tail_is_line);

  int m_fd;
  std::size_t m_chunk;
  std::string m_buffer;
};

} // namespace lunso::base
