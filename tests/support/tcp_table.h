#pragma once
// The kernel's table of IPv4 TCP sockets on the loopback address (/proc/net/tcp), for tests that
// wait for a connection to reach a state: waiting in a listener's queue or taken by its server,
// closed by its process, its bytes read by the other end.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace lunso::test_support {

// The kernel's numbers for the states (include/net/tcp_states.h).
enum class TcpState {
  Established = 1,
  SynSent,
  SynRecv,
  FinWait1,
  FinWait2,
  TimeWait,
  Close,
  CloseWait,
  LastAck,
  Listen,
  Closing,
};

struct TcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  TcpState state = TcpState::Close;
  // Bytes not yet acknowledged by the other end; for a listener, nothing.
  std::uint64_t send_queue = 0;
  // Bytes not yet read by this socket's process; for a listener, the connections waiting in its
  // queue.
  std::uint64_t receive_queue = 0;
  // 0 for a socket no process holds: one still in a listener's queue, one its process closed.
  std::uint64_t inode = 0;
};

// The sockets whose both ends are 127.0.0.1 (listeners: whose local end is).
inline std::vector<TcpSocket> loopback_tcp_sockets() {
  std::vector<TcpSocket> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  const unsigned long loopback = htonl(INADDR_LOOPBACK);
  while (std::getline(table, line)) {
    unsigned long local = 0, remote = 0, tx = 0, rx = 0, inode = 0;
    unsigned local_port = 0, remote_port = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*d: %8lX:%4X %8lX:%4X %2X %8lX:%8lX %*X:%*X %*X %*u %*d %lu", &local, &local_port,
                    &remote, &remote_port, &state, &tx, &rx, &inode) != 8) {
      continue;
    }
    const auto s = static_cast<TcpState>(state);
    if (local != loopback || (remote != loopback && s != TcpState::Listen)) continue;
    out.push_back(TcpSocket{static_cast<std::uint16_t>(local_port), static_cast<std::uint16_t>(remote_port), s, tx, rx,
                            inode});
  }
  return out;
}

// The connections to the listener on `port` that its process has taken (accepted) and still
// holds.
inline std::size_t taken_connections(std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& s : loopback_tcp_sockets()) {
    if (s.local_port == port && s.state != TcpState::Listen && s.inode != 0) ++n;
  }
  return n;
}

// The connections waiting in the queue of the listener on `port`; nothing when none listens there.
inline std::optional<std::uint64_t> accept_queue(std::uint16_t port) {
  for (const auto& s : loopback_tcp_sockets()) {
    if (s.local_port == port && s.state == TcpState::Listen) return s.receive_queue;
  }
  return std::nullopt;
}

// The socket from local port `from` to `to`, while the kernel keeps one.
inline std::optional<TcpSocket> tcp_socket(std::uint16_t from, std::uint16_t to) {
  for (const auto& s : loopback_tcp_sockets()) {
    if (s.local_port == from && s.remote_port == to) return s;
  }
  return std::nullopt;
}

// The local port of the socket `fd`, and the port it is connected to; 0 when it has none.
inline std::uint16_t local_port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}
inline std::uint16_t remote_port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// The descriptor of this process that holds the server's end of the loopback connection `client`
// (a server running in this process), once it has been accepted; -1 while there is none.
inline int accepted_end_of(int client) {
  const std::uint16_t mine = local_port_of(client);
  const std::uint16_t server = remote_port_of(client);
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir) || fd == client) continue;
    if (local_port_of(fd) == server && remote_port_of(fd) == mine) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

} // namespace lunso::test_support
