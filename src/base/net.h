#pragma once
// A small blocking-socket layer for the loopback servers and clients. Every descriptor is
// close-on-exec, so that child processes never inherit a socket; every write uses
// MSG_NOSIGNAL, so that a peer that went away gives EPIPE instead of a signal.
// Errors are errno values.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/fd.h"

namespace lunso::base {

using Millis = std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

struct Listener {
  Fd fd;
  std::uint16_t port = 0;
};

// A TCP listener on 127.0.0.1. Port 0 lets the system choose; the chosen port is returned.
// Without a backlog the queue is the system's largest (net.core.somaxconn), so that a burst of
// connections waits in the kernel rather than having its first packets dropped.
std::expected<Listener, int> listen_loopback(std::uint16_t port, std::optional<int> backlog = std::nullopt);

// Connects to 127.0.0.1:port. A positive `limit` bounds the wait (ETIMEDOUT when it runs
// out); zero or less waits as long as the system does. The socket is blocking afterwards.
// Loopback TCP connections (connected here, accepted by accept_connection and Door) send each
// write at once (TCP_NODELAY): a peer that sends two messages before an answer comes would
// otherwise hold the second back until the first is acknowledged, and the acknowledgement waits
// up to 40 ms for an answer that the first message does not get.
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

// write_all with one limit for the whole of `data`, however many sends it takes (sockets only):
// EAGAIN when the peer has not taken it all in time. Zero or less waits without limit.
std::expected<void, int> write_all_within(int fd, std::string_view data, Millis limit);
// The same for `parts` sent one after the other, as one stream of bytes.
std::expected<void, int> write_all_within(int fd, std::span<const std::string_view> parts, Millis limit);

// Sends what the socket takes of `parts`, one after the other, without waiting (sockets only):
// the number of bytes taken, 0 when it takes none now. A closed peer gives EPIPE or ECONNRESET.
std::expected<std::size_t, int> send_available(int fd, std::span<const std::string_view> parts);

// Reads until the peer ends its side, but at most `max` bytes: a longer stream is cut
// (the rest stays unread).
std::expected<std::string, int> read_to_end(int fd, std::size_t max);

// Where a message read from a stream ends, as far as the bytes read so far tell: its length, or
// nothing while the end is not known yet. Asked after every read with everything read so far.
using MessageEnd = std::function<std::optional<std::size_t>(std::string_view read)>;

// Reads until the peer ends its side, or until `ends` (when given) knows where the message ends,
// all of it by `deadline` however many reads that takes: EAGAIN when the deadline comes first,
// EFBIG as soon as more than `max` bytes have come. Bytes past the message's end are dropped.
std::expected<std::string, int> read_to_end_by(int fd, std::size_t max, Deadline deadline,
                                               const MessageEnd& ends = {});

// Ends the sending side of an answered connection and reads away what the peer still sends,
// until it closes its side, `max_bytes` have come or `limit` has passed. A socket closed with
// unread bytes is reset by the kernel, and the reset throws away whatever of the answer the peer
// has not read yet; a request the server did not read whole (a head cut at its limit, a body)
// must be drained first. The descriptor stays open for its owner to close.
void shut_and_drain(int fd, std::size_t max_bytes, Millis limit);

// Where the owners of sockets are read: the kernel's socket table asked by address (sock_diag),
// falling back to /proc/net/tcp and /proc/net/tcp6 where that interface is not offered; or those
// files alone.
enum class SocketTable { Ask, ProcFiles };

// The user id owning the other end of the loopback TCP connection `fd`: the socket whose local
// address is this one's peer and whose peer is this one. Only a socket that a process still holds
// (it names an inode) names its owner, in whatever state its connection is: half-closed by a
// client that sent its request and shut its writing side, say. An orphan (closed by its process,
// its last bytes still on their way) or a time-wait socket gives nothing: no process answers for
// it. A connection still waiting in a listener's queue (not yet accepted) belongs to whoever holds
// that listener. Nothing when no such socket is found.
std::optional<unsigned> loopback_peer_uid(int fd, SocketTable table = SocketTable::Ask);

// Whether the other end of the loopback connection `fd` belongs to this process's user. False
// when its owner cannot be established (see loopback_peer_uid), whatever user this process is.
bool peer_is_this_user(int fd);

enum class ReadErrorKind {
  TooLong,     // the limit was reached without the terminator
  Eof,         // the peer closed before anything (more) came
  TimedOut,    // the receive time limit ran out
  OverBudget,  // the budget the reader counts in has nothing left for more bytes
  Failed,      // any other error; see `err`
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
  // As read_line, but a last line without "\n" is no line: the stream ends there (Eof) and its
  // bytes stay buffered. For a peer whose lines are messages, and a torn one is none.
  std::expected<std::string, ReadError> read_ended_line(std::size_t max);

  // An HTTP head up to and including the first "\r\n\r\n", at most `max` bytes in all.
  // TooLong, Eof (also when the peer closes in the middle of a head) and TimedOut leave
  // what was read in the buffer (`take_buffered`).
  std::expected<std::string, ReadError> read_head(std::size_t max);

  // Exactly `count` bytes (for a body after a head). Eof when the stream ends sooner; what
  // was read stays buffered.
  std::expected<std::string, ReadError> read_exact(std::size_t count);

  // Passes over the rest of a line: everything up to and including the next "\n", of which no
  // more than a chunk is held at a time. What follows it stays buffered. Eof when the stream ends
  // first.
  std::expected<void, ReadError> skip_line();

  // Hands over and clears what is buffered.
  std::string take_buffered();
  std::size_t buffered() const { return m_buffer.size(); }

  // From now on the bytes this reader buffers count in `budget`, what it holds already first
  // (false, counting nothing, when that does not fit). A read that needs more than the budget has
  // left gives OverBudget and keeps what it read. What a call hands out (a line, a head, a body,
  // the buffered bytes) takes its share along: `take_share` hands that share over; otherwise it
  // is given back when the next read begins.
  bool count_in(ByteBudget& budget);
  BudgetShare take_share() { return std::move(m_handed); }

  // One limit for everything the following calls read, however many reads that takes: past it
  // a call gives TimedOut (and keeps what it read). Nothing removes the limit.
  void set_deadline(std::optional<Deadline> deadline) { m_deadline = deadline; }

 private:
  // Reads once more, appending at most `room` bytes. Eof when nothing more comes.
  std::expected<void, ReadError> fill(std::size_t room);
  // The first `size` buffered bytes; everything up to `end` leaves the buffer.
  std::string take_front(std::size_t size, std::size_t end);
  // Looks for `terminator` in the first `max` buffered bytes, reading more as needed.
  std::expected<std::string, ReadError> read_until(std::string_view terminator, std::size_t max, bool keep_terminator,
                                                   bool unterminated_tail_is_line);

  // Gives back storage that a long line or head left behind, once little of it is in use.
  void shrink_storage();

  int m_fd;
  std::size_t m_chunk;
  std::string m_buffer;
  std::optional<Deadline> m_deadline;
  BudgetShare m_share;   // the bytes of m_buffer (and of a read under way)
  BudgetShare m_handed;  // the bytes of what the last call handed out
};

// The door of a loopback server, where every connection passes before any thread reads it:
// - it lets in only connections of this user (peer_is_this_user), closing the others at once;
// - a let-in connection stays with the door until its first bytes come: no thread is spent on it
//   before. It has `first_byte_time` from its arrival for them, or it is closed; and when more
//   than `max_silent` are silent, the one silent longest is closed, never the newcomer, so that
//   connections that never speak cannot keep out those that do;
// - at most `max_waiting` connections that have begun to speak are handed out and waiting for the
//   rest of their head at a time; the others wait in the door, in their order, for a place;
// - each let-in connection has `head_time` from its arrival for the whole of its head.
// Under a flood of connections from other users it keeps the kernel's queue short: each wake-up
// takes everything waiting (up to a batch), asks the kernel for all their owners in one message
// and closes the strangers before it hands out the others.
struct DoorLimits {
  std::size_t max_waiting = 64;
  Millis head_time{5000};
  std::size_t max_silent = 64;
  Millis first_byte_time{1000};
};

// A connection let in by a Door. It holds one of the door's waiting places until `head_read`,
// or until it is destroyed.
class Admitted {
 public:
  Admitted(Fd fd, Deadline head_deadline, std::shared_ptr<std::atomic<std::size_t>> waiting);
  Admitted(Admitted&&) noexcept = default;
  Admitted& operator=(Admitted&&) noexcept;
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted();

  int get() const { return m_fd.get(); }
  // When the head must have arrived in full; BufferedReader::set_deadline takes it.
  Deadline head_deadline() const { return m_head_deadline; }
  // The head is in: gives the waiting place back.
  void head_read();
  // Hands the socket over; the waiting place stays held until `head_read` or the end.
  Fd take();

 private:
  Fd m_fd;
  Deadline m_head_deadline;
  std::shared_ptr<std::atomic<std::size_t>> m_waiting;
};

// Used by one thread at a time.
class Door {
 public:
  Door(Fd listener, DoorLimits limits);

  // The next connection that has spoken and found a waiting place (accept4 with SOCK_CLOEXEC;
  // refused ones are closed and the wait goes on). A positive `limit` bounds the wait: EAGAIN when
  // nothing was handed out by then.
  std::expected<Admitted, int> accept(Millis limit = Millis(0));
  int fd() const { return m_listener.get(); }

 private:
  // A let-in connection the door still holds.
  struct Held {
    Fd fd;
    Deadline arrived;
  };

  // Takes the connections waiting now, refuses the strangers and holds the others as silent.
  // An error only when the accept itself failed before anything was taken.
  std::expected<void, int> take_waiting();
  // Silent connections that have spoken (or closed: `events` of each, by poll(2)) move on; those
  // out of time are closed.
  void sort_held(std::span<const short> events);
  // Connections that have spoken go out while there are waiting places.
  void hand_out();

  Fd m_listener;
  DoorLimits m_limits;
  std::shared_ptr<std::atomic<std::size_t>> m_waiting;
  bool m_drain = true;  // the listener is non-blocking: a wake-up takes all that waits
  std::uint16_t m_local_port = 0;  // the listener's own address (network order); 0: ask each connection
  std::uint32_t m_local_addr = 0;
  std::deque<Held> m_silent;  // no byte yet, by arrival
  std::deque<Held> m_spoke;   // spoken, waiting for a place, by the moment they spoke
  std::deque<Admitted> m_let_in;
  Fd m_diag;  // the socket that asks the kernel for owners, kept from one batch to the next
};

} // namespace lunso::base
