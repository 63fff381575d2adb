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
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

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

// Each write goes out at once (see connect_loopback). A failure leaves the connection as it was:
// slower, never wrong.
void send_at_once(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

std::expected<Listener, int> listen_loopback(std::uint16_t port, std::optional<int> backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_or(EIO));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return std::unexpected(errno_or(EIO));
  // Without a backlog, the largest there is: the kernel cuts it to the system's largest queue.
  if (::listen(fd.get(), backlog.value_or(std::numeric_limits<int>::max())) < 0) return std::unexpected(errno_or(EIO));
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
  send_at_once(fd.get());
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
    if (fd >= 0) {
      send_at_once(fd);
      return Fd(fd);
    }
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

std::expected<std::string, int> read_to_end_by(int fd, std::size_t max, Deadline deadline, const MessageEnd& ends) {
  std::string out;
  for (;;) {
    // A peer that keeps sending fast is still held to the deadline, not only a silent one.
    if (Clock::now() >= deadline) return std::unexpected(EAGAIN);
    if (auto w = wait_for(fd, POLLIN, deadline, EAGAIN); !w) return std::unexpected(w.error());
    // One byte past the bound tells a reply that is too large from one that just fits.
    const std::size_t want = std::min<std::size_t>(max - out.size() + 1, 65536);
    const std::size_t old = out.size();
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
      n = ::read(fd, data + old, want);
      if (n < 0) err = errno_or(EIO);
      return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n == 0) return out;
    if (n < 0) {
      if (err == EINTR || is_timeout(err)) continue;
      return std::unexpected(err);
    }
    if (ends) {
      if (auto end = ends(out); end && *end <= out.size()) {
        out.resize(*end);
        if (out.size() > max) return std::unexpected(EFBIG);
        return out;
      }
    }
    if (out.size() > max) return std::unexpected(EFBIG);
  }
}

void shut_and_drain(int fd, std::size_t max_bytes, Millis limit) {
  ::shutdown(fd, SHUT_WR);
  const std::optional<Clock::time_point> deadline = Clock::now() + std::max(limit, Millis(0));
  std::size_t drained = 0;
  char sink[8192];
  while (drained < max_bytes) {
    if (!wait_for(fd, POLLIN, deadline, EAGAIN)) return;
    const ssize_t n = ::recv(fd, sink, std::min(sizeof sink, max_bytes - drained), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || is_timeout(errno))) continue;
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

namespace {

// TCP states as the kernel's socket table numbers them.
constexpr unsigned kEstablished = 1;
constexpr unsigned kSynRecv = 3;
constexpr unsigned kCloseWait = 8;
constexpr unsigned kListen = 10;

// One socket as the kernel's table shows it.
struct SocketRow {
  unsigned state = 0;
  unsigned uid = 0;
  std::uint64_t inode = 0;  // 0: no process holds the socket
};

// A socket to look up by its two addresses; a listener is asked for with the remote all zero.
struct Wanted {
  sockaddr_in local{};
  sockaddr_in remote{};
  bool listener() const { return remote.sin_port == 0; }
};

// The owner, where the row settles it: a socket that a process holds (its inode is not 0), in
// whatever state its connection is; a client that sent its request and shut down its writing side
// (fin-wait) still holds its socket and waits for the answer. A socket no process holds (an orphan
// still closing, a time-wait socket) has nobody who answers for it.
std::optional<unsigned> certain_owner(const SocketRow& row, const Wanted& wanted) {
  if (row.inode == 0) return std::nullopt;
  if (wanted.listener()) return row.state == kListen ? std::optional(row.uid) : std::nullopt;
  return row.uid;
}

// A connection not yet accepted: its process is the one holding the listener, which is asked next.
// Only the accepting side of a connection can be in this state, never a socket that connected.
bool waits_for_accept(const SocketRow& row) {
  return row.inode == 0 && (row.state == kEstablished || row.state == kCloseWait || row.state == kSynRecv);
}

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

sockaddr_in any_address(const sockaddr_in& addr) {
  sockaddr_in any = addr;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  return any;
}

// The rows of /proc/net/tcp and /proc/net/tcp6 that `wanted` names, read once for all of them. A
// listener may be bound to the wildcard address of either table.
std::vector<std::optional<SocketRow>> rows_from_proc(std::span<const Wanted> wanted) {
  std::vector<std::optional<SocketRow>> rows(wanted.size());
  struct Keys {
    std::string local[4];
    std::string remote[2];
  };
  std::vector<Keys> keys(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const Wanted& w = wanted[i];
    keys[i].local[0] = proc_v4(w.local);
    keys[i].local[1] = proc_v4_mapped(w.local);
    keys[i].remote[0] = proc_v4(w.remote);
    keys[i].remote[1] = w.listener() ? "00000000000000000000000000000000:0000" : proc_v4_mapped(w.remote);
    if (w.listener()) {
      keys[i].local[2] = proc_v4(any_address(w.local));
      char buf[48];
      std::snprintf(buf, sizeof buf, "00000000000000000000000000000000:%04X", ntohs(w.local.sin_port));
      keys[i].local[3] = buf;
    }
  }
  const char* tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  for (int t = 0; t < 2; ++t) {
    std::FILE* file = std::fopen(tables[t], "re");
    if (!file) continue;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, file)) {
      if (header) {
        header = false;
        continue;
      }
      char loc[64], rem[64];
      unsigned state = 0, uid = 0;
      unsigned long inode = 0;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %u %*u %lu", loc, rem, &state, &uid, &inode) != 5) continue;
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (rows[i] || rem != keys[i].remote[t]) continue;
        const bool local = loc == keys[i].local[t] || (wanted[i].listener() && loc == keys[i].local[t + 2]);
        if (local) rows[i] = SocketRow{state, uid, inode};
      }
    }
    std::fclose(file);
  }
  return rows;
}

// Asks the kernel for the sockets `wanted` names, by exactly these addresses, all in one message:
// a look-up each, not a walk over every socket as the /proc tables are (a fraction of a
// millisecond against several, growing with the machine's sockets). Nothing for one that does not
// exist; no answer at all when the interface itself fails, so that the caller can fall back to the
// tables. `diag` is the netlink socket, opened here when it is not yet, closed when it failed.
constexpr std::size_t kAskAtOnce = 64;  // the answers to one message fit the socket's buffer

std::optional<std::vector<std::optional<SocketRow>>> rows_from_kernel(Fd& diag, std::span<const Wanted> wanted) {
  if (wanted.size() > kAskAtOnce) {
    std::vector<std::optional<SocketRow>> all;
    for (std::size_t at = 0; at < wanted.size(); at += kAskAtOnce) {
      auto part = rows_from_kernel(diag, wanted.subspan(at, std::min(kAskAtOnce, wanted.size() - at)));
      if (!part) return std::nullopt;
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  }
  if (!diag) {
    diag.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return std::nullopt;
  }
  struct Ask {
    nlmsghdr head;
    inet_diag_req_v2 req;
  };
  static_assert(sizeof(Ask) == NLMSG_ALIGN(sizeof(Ask)), "requests follow each other without padding");
  std::vector<Ask> asks(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    Ask& ask = asks[i];
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = static_cast<std::uint32_t>(i + 1);
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = wanted[i].local.sin_port;
    ask.req.id.idiag_dport = wanted[i].remote.sin_port;
    ask.req.id.idiag_src[0] = wanted[i].local.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = wanted[i].remote.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  }
  const auto failed = [&diag] {
    diag.reset();
    return std::nullopt;
  };
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (::sendto(diag.get(), asks.data(), asks.size() * sizeof(Ask), 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) < 0) {
    if (errno != EINTR) return failed();
  }
  // The kernel answers each request while it takes the message, one answer or error each, and
  // they are taken in as few calls as their number allows. One that went missing (ENOBUFS)
  // leaves the batch to the tables.
  std::vector<std::optional<SocketRow>> rows(wanted.size());
  std::vector<bool> answered(wanted.size(), false);
  std::size_t left = wanted.size();
  const auto give_up = Clock::now() + Millis(100);
  struct Slot {
    alignas(nlmsghdr) char bytes[1024];  // an answer without extensions takes a few hundred
  };
  std::vector<Slot> slots(wanted.size());
  std::vector<iovec> iov(wanted.size());
  std::vector<mmsghdr> msgs(wanted.size());
  while (left > 0) {
    for (std::size_t k = 0; k < left; ++k) {
      iov[k] = iovec{slots[k].bytes, sizeof slots[k].bytes};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(diag.get(), msgs.data(), static_cast<unsigned>(left), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (!is_timeout(errno)) return failed();
      if (auto w = wait_for(diag.get(), POLLIN, give_up, ETIMEDOUT); !w) return failed();
      continue;
    }
    for (int k = 0; k < got; ++k) {
      std::size_t size = msgs[k].msg_len;
      for (auto* head = reinterpret_cast<const nlmsghdr*>(slots[k].bytes); NLMSG_OK(head, size);
           head = NLMSG_NEXT(head, size)) {
        const std::size_t i = head->nlmsg_seq - 1;
        if (head->nlmsg_seq == 0 || i >= wanted.size() || answered[i]) continue;
        if (head->nlmsg_type == NLMSG_ERROR) {
          if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failed();
          // ENOENT: no such socket, an answer; anything else is the interface failing.
          if (reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(head))->error != -ENOENT) return failed();
        } else if (head->nlmsg_type == SOCK_DIAG_BY_FAMILY && head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(head));
          // Without an exact match the kernel may name the listener of the port instead.
          if (found->id.idiag_sport == wanted[i].local.sin_port && found->id.idiag_dport == wanted[i].remote.sin_port) {
            rows[i] = SocketRow{found->idiag_state, found->idiag_uid, found->idiag_inode};
          }
        } else {
          return failed();
        }
        answered[i] = true;
        --left;
      }
    }
  }
  return rows;
}

std::vector<std::optional<SocketRow>> rows_of(Fd& diag, std::span<const Wanted> wanted, SocketTable table) {
  if (table == SocketTable::Ask) {
    if (auto rows = rows_from_kernel(diag, wanted)) return std::move(*rows);
  }
  return rows_from_proc(wanted);
}

// The two ends of the loopback connection `fd`, as the peer's socket sees them: its own address
// first. Nothing for a connection that is not IPv4 TCP.
std::optional<Wanted> peer_of(int fd) {
  sockaddr_in ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) < 0 || ours.sin_family != AF_INET) {
    return std::nullopt;
  }
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) < 0 || theirs.sin_family != AF_INET) {
    return std::nullopt;
  }
  return Wanted{theirs, ours};
}

// The owners of the peer sockets `peers`, in their order: one question to the kernel for all of
// them, and one more for those still waiting in a listener's queue.
std::vector<std::optional<unsigned>> peer_owners(std::span<const Wanted> peers, Fd& diag, SocketTable table) {
  std::vector<std::optional<unsigned>> owners(peers.size());
  if (peers.empty()) return owners;
  const auto rows = rows_of(diag, peers, table);
  std::vector<Wanted> listeners;
  std::vector<std::size_t> listener_of;  // the peer each listener is asked for
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (!rows[i]) continue;
    if (waits_for_accept(*rows[i])) {
      listeners.push_back(Wanted{peers[i].local, sockaddr_in{}});
      listener_of.push_back(i);
    } else {
      owners[i] = certain_owner(*rows[i], peers[i]);
    }
  }
  if (listeners.empty()) return owners;
  const auto held = rows_of(diag, listeners, table);
  for (std::size_t k = 0; k < listeners.size(); ++k) {
    if (held[k]) owners[listener_of[k]] = certain_owner(*held[k], listeners[k]);
  }
  return owners;
}

}  // namespace

std::optional<unsigned> loopback_peer_uid(int fd, SocketTable table) {
  const auto peer = peer_of(fd);
  if (!peer) return std::nullopt;
  Fd diag;
  return peer_owners(std::span<const Wanted>(&*peer, 1), diag, table).front();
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

std::expected<std::string, ReadError> BufferedReader::read_ended_line(std::size_t max) {
  return read_until("\n", max, false, false);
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
    : m_listener(std::move(listener)), m_limits(limits), m_waiting(std::make_shared<std::atomic<std::size_t>>(0)) {
  // The first bytes are part of the head.
  m_limits.first_byte_time = std::min(m_limits.first_byte_time, m_limits.head_time);
  m_drain = set_blocking(m_listener.get(), false).has_value();
  // Every connection's own address is the listener's, unless it listens on every address.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    m_local_port = local.sin_port;
    m_local_addr = local.sin_addr.s_addr;
  }
}

std::expected<Admitted, int> Door::accept(Millis limit) {
  const auto deadline = deadline_after(limit);
  // While a connection that has spoken waits for a place, the places are looked at this often:
  // they come back on other threads.
  constexpr Millis kPlaceLook{10};
  std::vector<pollfd> polled;
  std::vector<short> events;
  for (;;) {
    hand_out();
    if (!m_let_in.empty()) {
      Admitted next = std::move(m_let_in.front());
      m_let_in.pop_front();
      return next;
    }
    if (deadline && Clock::now() >= *deadline) return std::unexpected(EAGAIN);
    // The wait ends at the limit, at the first silent connection's time for its first bytes, and
    // soon while one that has spoken waits for a place.
    std::optional<Clock::time_point> wake = deadline;
    const auto sooner = [&wake](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (!m_silent.empty()) sooner(m_silent.front().arrived + m_limits.first_byte_time);
    if (!m_spoke.empty()) sooner(Clock::now() + kPlaceLook);
    polled.assign(1, pollfd{m_listener.get(), POLLIN, 0});
    for (const Held& held : m_silent) polled.push_back(pollfd{held.fd.get(), POLLIN, 0});
    const int r = ::poll(polled.data(), polled.size(), poll_timeout(wake));
    if (r < 0 && errno != EINTR) return std::unexpected(errno_or(EIO));
    events.resize(m_silent.size());
    for (std::size_t i = 0; i < events.size(); ++i) events[i] = r > 0 ? polled[i + 1].revents : 0;
    sort_held(events);
    if (r > 0 && polled[0].revents != 0) {
      if (auto took = take_waiting(); !took) return std::unexpected(took.error());
    }
  }
}

void Door::sort_held(std::span<const short> events) {
  const auto now = Clock::now();
  std::deque<Held> still;
  for (std::size_t i = 0; i < m_silent.size(); ++i) {
    Held& held = m_silent[i];
    if (i < events.size() && events[i] != 0) {
      // Bytes, or the peer's end or an error, which its reader meets at once.
      m_spoke.push_back(std::move(held));
    } else if (now < held.arrived + m_limits.first_byte_time) {
      still.push_back(std::move(held));
    }
    // Otherwise closed here: silent for its whole time.
  }
  m_silent = std::move(still);
  // Those that spoke but found no place before the time for their whole head ran out are closed.
  std::erase_if(m_spoke, [&](const Held& held) { return now >= held.arrived + m_limits.head_time; });
}

void Door::hand_out() {
  while (!m_spoke.empty()) {
    if (m_waiting->fetch_add(1) >= m_limits.max_waiting) {
      m_waiting->fetch_sub(1);
      return;
    }
    Held& held = m_spoke.front();
    m_let_in.emplace_back(std::move(held.fd), held.arrived + m_limits.head_time, m_waiting);
    m_spoke.pop_front();
  }
}

std::expected<void, int> Door::take_waiting() {
  // The kernel's queue is emptied as fast as it fills: a whole batch costs one question for the
  // owners and no more calls per connection than its accept and, for a stranger, its close. One
  // question per connection let a flood of other users' connects overflow the queue and drop
  // this user's.
  constexpr std::size_t kBatch = 256;
  std::vector<Fd> taken;
  std::vector<Wanted> peers;
  while (taken.size() < kBatch) {
    sockaddr_in theirs{};
    socklen_t len = sizeof theirs;
    const int fd = ::accept4(m_listener.get(), reinterpret_cast<sockaddr*>(&theirs), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Nothing more waits; or, once something was taken, a failure that the next call meets again.
      if (is_timeout(errno) || !taken.empty()) break;
      return std::unexpected(errno_or(EIO));
    }
    Fd conn(fd);
    std::optional<Wanted> peer;
    if (m_local_port != 0 && theirs.sin_family == AF_INET) {
      sockaddr_in ours{};
      ours.sin_family = AF_INET;
      ours.sin_port = m_local_port;
      ours.sin_addr.s_addr = m_local_addr;
      peer = Wanted{theirs, ours};
    } else {
      peer = peer_of(fd);
    }
    if (!peer) {
      // Not IPv4 TCP: no owner to be found; `conn` closes here.
      if (!m_drain) break;
      continue;
    }
    taken.push_back(std::move(conn));
    peers.push_back(*peer);
    if (!m_drain) break;
  }
  const auto owners = peer_owners(peers, m_diag, SocketTable::Ask);
  // Before anything is read and before any thread is spent, and before this user's connections
  // are handed out: another user's process is not served, whatever it knows, nor one whose owner
  // is uncertain.
  const unsigned me = ::geteuid();
  const auto arrived = Clock::now();
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (owners[i] != me) continue;
    send_at_once(taken[i].get());
    // The one silent longest makes room: a newcomer may be about to speak, it has had its chance.
    if (m_silent.size() >= m_limits.max_silent) {
      if (m_limits.max_silent == 0) continue;
      m_silent.pop_front();
    }
    m_silent.push_back(Held{std::move(taken[i]), arrived});
  }
  // Most clients have sent their first bytes by the time they are taken: they go on at once, not
  // after another look at the queue.
  std::vector<pollfd> polled;
  for (const Held& held : m_silent) polled.push_back(pollfd{held.fd.get(), POLLIN, 0});
  if (!polled.empty() && ::poll(polled.data(), polled.size(), 0) > 0) {
    std::vector<short> events(polled.size());
    for (std::size_t i = 0; i < polled.size(); ++i) events[i] = polled[i].revents;
    sort_held(events);
  }
  return {};
}

} // namespace lunso::base
