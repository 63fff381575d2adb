#include "base/net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace lunso::base {

namespace {

using Clock = std::chrono::steady_clock;

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

// Milliseconds left until `deadline` for poll(2); -1 waits without end.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<Millis>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

std::optional<Clock::time_point> deadline_after(Millis limit) {
  if (limit.count() <= 0) return std::nullopt;
  return Clock::now() + limit;
}

// Waits for `events` on `fd`; ETIMEDOUT-like outcome is reported as `timeout_err`.
std::expected<void, int> wait_for(int fd, short events, const std::optional<Clock::time_point>& deadline,
                                  int timeout_err) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, poll_timeout(deadline));
    if (r > 0) return {};
    if (r == 0) return std::unexpected(timeout_err);
    if (errno != EINTR) return std::unexpected(errno_or(EIO));
  }
}

std::expected<void, int> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno_or(EIO));
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return std::unexpected(errno_or(EIO));
  return {};
}

// Connects a non-blocking socket, bounded by `limit`, and makes it blocking again.
std::expected<void, int> connect_bounded(int fd, const sockaddr* addr, socklen_t len, Millis limit) {
  const auto deadline = deadline_after(limit);
  if (::connect(fd, addr, len) < 0) {
    if (errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) return std::unexpected(errno_or(EIO));
    if (auto w = wait_for(fd, POLLOUT, deadline, ETIMEDOUT); !w) return w;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return std::unexpected(errno_or(EIO));
    if (err != 0) return std::unexpected(err);
  }
  return set_blocking(fd, true);
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::expected<sockaddr_un, int> unix_address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  // Keep room for the terminating NUL so that the address reads back as a C string.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::expected<void, int> set_timeout(int fd, int option, Millis limit) {
  const auto ms = limit.count() < 0 ? 0 : limit.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) < 0) return std::unexpected(errno_or(EIO));
  return {};
}

bool is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

} // namespace

std::expected<Listener, int> listen_loopback(std::uint16_t port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_or(EIO));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return std::unexpected(errno_or(EIO));
  if (::listen(fd.get(), backlog) < 0) return std::unexpected(errno_or(EIO));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) < 0) return std::unexpected(errno_or(EIO));
  return Listener{std::move(fd), ntohs(bound.sin_port)};
}

std::expected<Fd, int> connect_loopback(std::uint16_t port, Millis limit) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno_or(EIO));
  const sockaddr_in addr = loopback_address(port);
  if (auto r = connect_bounded(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit); !r) {
    return std::unexpected(r.error());
  }
  return fd;
}

std::expected<Fd, int> listen_unix(std::string_view path, int backlog) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_or(EIO));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0) return std::unexpected(errno_or(EIO));
  if (::listen(fd.get(), backlog) < 0) return std::unexpected(errno_or(EIO));
  return fd;
}

std::expected<Fd, int> connect_unix(std::string_view path) {
  auto addr = unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_or(EIO));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0) {
    if (errno != EINTR) return std::unexpected(errno_or(EIO));
    // An interrupted connect goes on in the background; wait for its outcome.
    if (auto w = wait_for(fd.get(), POLLOUT, std::nullopt, ETIMEDOUT); !w) return std::unexpected(w.error());
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return std::unexpected(errno_or(EIO));
    if (err != 0) return std::unexpected(err);
  }
  return fd;
}

std::expected<Fd, int> accept_connection(int listen_fd, Millis limit) {
  const auto deadline = deadline_after(limit);
  for (;;) {
    if (deadline) {
      if (auto w = wait_for(listen_fd, POLLIN, deadline, EAGAIN); !w) return std::unexpected(w.error());
    }
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    // Another thread may have taken the connection between poll and accept.
    if (deadline && is_timeout(errno) && Clock::now() < *deadline) continue;
    return std::unexpected(errno_or(EIO));
  }
}

std::expected<void, int> set_receive_timeout(int fd, Millis limit) { return set_timeout(fd, SO_RCVTIMEO, limit); }

std::expected<void, int> set_send_timeout(int fd, Millis limit) { return set_timeout(fd, SO_SNDTIMEO, limit); }

std::expected<void, int> write_all(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return std::unexpected(errno_or(EIO));
    }
    if (n == 0) return std::unexpected(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// One non-blocking send of `parts` from byte `skip` on; a socket that takes nothing now gives EAGAIN.
std::expected<std::size_t, int> send_parts_once(int fd, std::span<const std::string_view> parts, std::size_t skip) {
  constexpr std::size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  std::size_t count = 0;
  for (std::string_view part : parts) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    part.remove_prefix(skip);
    skip = 0;
    if (count == kMaxParts) break;  // the rest goes with the next send
    iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_or(EIO));
  }
}

std::size_t total_size(std::span<const std::string_view> parts) {
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  return total;
}

} // namespace

std::expected<void, int> write_all_within(int fd, std::string_view data, Millis limit) {
  return write_all_within(fd, std::span<const std::string_view>(&data, 1), limit);
}

std::expected<void, int> write_all_within(int fd, std::span<const std::string_view> parts, Millis limit) {
  const auto deadline = deadline_after(limit);
  const std::size_t total = total_size(parts);
  std::size_t sent = 0;
  while (sent < total) {
    auto n = send_parts_once(fd, parts, sent);
    if (!n) {
      if (!is_timeout(n.error())) return std::unexpected(n.error());
      if (auto w = wait_for(fd, POLLOUT, deadline, EAGAIN); !w) return w;
      continue;
    }
    if (*n == 0) return std::unexpected(EIO);
    sent += *n;
  }
  return {};
}

std::expected<std::size_t, int> send_available(int fd, std::span<const std::string_view> parts) {
  const std::size_t total = total_size(parts);
  std::size_t sent = 0;
  while (sent < total) {
    auto n = send_parts_once(fd, parts, sent);
    if (!n) {
      if (is_timeout(n.error())) break;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(EIO);
    sent += *n;
  }
  return sent;
}

std::expected<std::string, int> read_to_end(int fd, std::size_t max) {
  std::string out;
  while (out.size() < max) {
    const std::size_t want = std::min<std::size_t>(max - out.size(), 8192);
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(errno_or(EIO));
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

namespace {

// An IPv4 address and port as /proc/net/tcp writes them: the address in the kernel's byte
// order, then the port, both in upper-case hexadecimal.
std::string proc_v4(const sockaddr_in& addr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(addr.sin_addr.s_addr), ntohs(addr.sin_port));
  return buf;
}

// The same address as /proc/net/tcp6 writes it when mapped into IPv6 (::ffff:a.b.c.d).
std::string proc_v4_mapped(const sockaddr_in& addr) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "0000000000000000FFFF0000%08X:%04X", static_cast<unsigned>(addr.sin_addr.s_addr),
                ntohs(addr.sin_port));
  return buf;
}

std::optional<unsigned> uid_in_table(const char* table, const std::string& local, const std::string& remote) {
  std::FILE* file = std::fopen(table, "re");
  if (!file) return std::nullopt;
  std::optional<unsigned> found;
  char line[512];
  bool header = true;
  while (!found && std::fgets(line, sizeof line, file)) {
    if (header) {
      header = false;
      continue;
    }
    char loc[64], rem[64];
    unsigned state = 0, uid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %u", loc, rem, &state, &uid) != 4) continue;
    if (local == loc && remote == rem) found = uid;
  }
  std::fclose(file);
  return found;
}

// The owner of the TCP socket whose local address is `local` and whose peer is `remote`, asked of
// the kernel by exactly these addresses: a look-up, not a walk over every socket as the /proc
// tables are (a fraction of a millisecond against several, growing with the machine's sockets).
// No uid when no such socket exists; not answered when the interface itself fails, so that the
// caller can fall back to the tables.
struct Asked {
  bool answered = false;  // false: the interface itself failed
  std::optional<unsigned> uid;
};

Asked uid_by_diag(const sockaddr_in& local, const sockaddr_in& remote) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return {};
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = local.sin_port;
  ask.req.id.idiag_dport = remote.sin_port;
  ask.req.id.idiag_src[0] = local.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (errno != EINTR) return {};
  }
  alignas(nlmsghdr) char answer[4096];
  ssize_t n;
  while ((n = ::recv(nl.get(), answer, sizeof answer, 0)) < 0) {
    if (errno != EINTR) return {};
  }
  const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(head, static_cast<unsigned>(n))) return {};
  if (head->nlmsg_type == NLMSG_ERROR) {
    if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    // ENOENT: no such socket, an answer; anything else is the interface failing.
    return Asked{reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(head))->error == -ENOENT, std::nullopt};
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  // Without an exact match the kernel may name the listener of the port instead.
  if (found->id.idiag_sport != local.sin_port || found->id.idiag_dport != remote.sin_port) return Asked{true, std::nullopt};
  return Asked{true, found->idiag_uid};
}

}  // namespace

std::optional<unsigned> loopback_peer_uid(int fd) {
  sockaddr_in ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) < 0 || ours.sin_family != AF_INET) return std::nullopt;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) < 0 || theirs.sin_family != AF_INET) {
    return std::nullopt;
  }
  if (const Asked asked = uid_by_diag(theirs, ours); asked.answered) return asked.uid;
  if (auto uid = uid_in_table("/proc/net/tcp", proc_v4(theirs), proc_v4(ours))) return uid;
  return uid_in_table("/proc/net/tcp6", proc_v4_mapped(theirs), proc_v4_mapped(ours));
}

bool peer_is_this_user(int fd) { return loopback_peer_uid(fd) == static_cast<unsigned>(::geteuid()); }

BufferedReader::BufferedReader(int fd, std::size_t chunk) : m_fd(fd), m_chunk(chunk == 0 ? 1 : chunk) {}

std::expected<void, ReadError> BufferedReader::fill(std::size_t room) {
  // A line or head longer than a chunk is read with as much as has arrived, so that a long one
  // takes a read or two rather than one per chunk. Never more: room counted for bytes that have
  // not come would be room taken from every other reader of a budget.
  std::size_t want = m_chunk;
  if (m_buffer.size() >= m_chunk) {
    int pending = 0;
    if (::ioctl(m_fd, FIONREAD, &pending) < 0) pending = 0;
    want = std::max(m_chunk, static_cast<std::size_t>(pending));
  }
  want = std::min(want, room);
  if (want == 0) return std::unexpected(ReadError{ReadErrorKind::TooLong});
  if (m_deadline) {
    if (auto w = wait_for(m_fd, POLLIN, m_deadline, EAGAIN); !w) {
      if (is_timeout(w.error())) return std::unexpected(ReadError{ReadErrorKind::TimedOut, w.error()});
      return std::unexpected(ReadError{ReadErrorKind::Failed, w.error()});
    }
  }
  // Counted before it is read; what the read does not bring is given back.
  want = m_share.grow_up_to(want);
  if (want == 0) return std::unexpected(ReadError{ReadErrorKind::OverBudget});
  const std::size_t old = m_buffer.size();
  ssize_t n = 0;
  int err = 0;
  m_buffer.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
    do {
      n = ::read(m_fd, data + old, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) err = errno_or(EIO);
    return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  });
  m_share.shrink(want - static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) return {};
  if (n == 0) return std::unexpected(ReadError{ReadErrorKind::Eof});
  if (is_timeout(err)) return std::unexpected(ReadError{ReadErrorKind::TimedOut, err});
  return std::unexpected(ReadError{ReadErrorKind::Failed, err});
}

std::expected<std::string, ReadError> BufferedReader::read_until(std::string_view terminator, std::size_t max,
                                                                 bool keep_terminator, bool unterminated_tail_is_line) {
  m_handed.release();
  std::size_t searched = 0;  // bytes already known to hold no complete terminator start
  for (;;) {
    const std::string_view window = std::string_view(m_buffer).substr(0, std::min(m_buffer.size(), max));
    const std::size_t pos = window.find(terminator, searched);
    if (pos != std::string_view::npos) {
      const std::size_t end = pos + terminator.size();
      return take_front(keep_terminator ? end : pos, end);
    }
    if (m_buffer.size() >= max) return std::unexpected(ReadError{ReadErrorKind::TooLong});
    searched = window.size() >= terminator.size() ? window.size() - terminator.size() + 1 : 0;
    if (auto r = fill(max - m_buffer.size()); !r) {
      if (r.error().kind == ReadErrorKind::Eof && unterminated_tail_is_line && !m_buffer.empty()) {
        return take_buffered();
      }
      return std::unexpected(r.error());
    }
  }
}

std::expected<std::string, ReadError> BufferedReader::read_line(std::size_t max) {
  return read_until("\n", max, false, true);
}

std::expected<std::string, ReadError> BufferedReader::read_head(std::size_t max) {
  return read_until("\r\n\r\n", max, true, false);
}

std::expected<std::string, ReadError> BufferedReader::read_exact(std::size_t count) {
  m_handed.release();
  while (m_buffer.size() < count) {
    if (auto r = fill(count - m_buffer.size()); !r) return std::unexpected(r.error());
  }
  return take_front(count, count);
}

std::expected<void, ReadError> BufferedReader::skip_line() {
  m_handed.release();
  for (;;) {
    const std::size_t nl = m_buffer.find('\n');
    const std::size_t end = nl == std::string::npos ? m_buffer.size() : nl + 1;
    m_buffer.erase(0, end);
    m_share.shrink(end);
    shrink_storage();
    if (nl != std::string::npos) return {};
    if (auto r = fill(m_chunk); !r) return std::unexpected(r.error());
  }
}

std::string BufferedReader::take_front(std::size_t size, std::size_t end) {
  // A long one that fills nearly all of the buffer takes the buffer's storage along, and only
  // what follows it is copied; any other is copied out. Lines are kept (queued, held by events),
  // and none holds on to much more memory than its own bytes.
  std::string out;
  if (size < m_chunk || m_buffer.capacity() - size > size / 8) {
    out = m_buffer.substr(0, size);
    m_buffer.erase(0, end);
  } else {
    out = std::move(m_buffer);
    m_buffer.assign(out, end);
    out.resize(size);
  }
  m_handed = m_share.split(size);
  m_share.shrink(end - size);
  shrink_storage();
  return out;
}

std::string BufferedReader::take_buffered() {
  std::string out = std::move(m_buffer);
  m_buffer = std::string();
  m_handed = m_share.split(out.size());
  return out;
}

void BufferedReader::shrink_storage() {
  // A connection that once sent a long line must not keep that line's room for the rest of its
  // life: many idle ones would hold memory that no budget sees.
  // (Assigning a short string would keep the long storage: a copy swapped in lets it go.)
  if (m_buffer.capacity() > 2 * std::max(m_buffer.size(), m_chunk)) std::string(m_buffer).swap(m_buffer);
}

bool BufferedReader::count_in(ByteBudget& budget) {
  BudgetShare share(budget);
  if (!share.grow(m_buffer.size())) return false;
  m_handed.release();
  m_share = std::move(share);
  return true;
}

Admitted::Admitted(Fd fd, Deadline head_deadline, std::shared_ptr<std::atomic<std::size_t>> waiting)
    : m_fd(std::move(fd)), m_head_deadline(head_deadline), m_waiting(std::move(waiting)) {}

Admitted& Admitted::operator=(Admitted&& other) noexcept {
  if (this != &other) {
    head_read();
    m_fd = std::move(other.m_fd);
    m_head_deadline = other.m_head_deadline;
    m_waiting = std::move(other.m_waiting);
  }
  return *this;
}

Admitted::~Admitted() { head_read(); }

void Admitted::head_read() {
  if (m_waiting) m_waiting->fetch_sub(1);
  m_waiting.reset();
}

Fd Admitted::take() { return std::move(m_fd); }

Door::Door(Fd listener, DoorLimits limits)
    : m_listener(std::move(listener)), m_limits(limits), m_waiting(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::expected<Admitted, int> Door::accept(Millis limit) {
  const auto deadline = deadline_after(limit);
  for (;;) {
    Millis left(0);
    if (deadline) {
      left = std::chrono::ceil<Millis>(*deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(EAGAIN);
    }
    auto conn = accept_connection(m_listener.get(), left);
    if (!conn) return std::unexpected(conn.error());
    // Before anything is read and before any thread is spent: another user's process is not
    // served, whatever it knows.
    if (!peer_is_this_user(conn->get())) continue;
    if (m_waiting->fetch_add(1) >= m_limits.max_waiting) {
      m_waiting->fetch_sub(1);
      continue;
    }
    return Admitted(std::move(*conn), Clock::now() + m_limits.head_time, m_waiting);
  }
}

} // namespace lunso::base
