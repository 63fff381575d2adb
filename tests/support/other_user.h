#pragma once
// A neighbour on the same machine: a forked child that drops to another user (nobody) and
// reports back through a pipe. Switching users needs root; callers skip elsewhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/net.h"

namespace lunso::testing {

inline constexpr unsigned kNobody = 65534;
inline constexpr const char* kNeedsRoot = "needs root to run a client as another user";

inline bool can_switch_user() { return ::geteuid() == 0; }

class AsOtherUser {
 public:
  // Forks; the child becomes `uid` and runs `body` with the write end of the report pipe, then
  // ends. A child that cannot switch ends at once with an empty report.
  explicit AsOtherUser(const std::function<void(int report)>& body, unsigned uid = kNobody) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_report.reset(fds[0]);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
  }
  ~AsOtherUser() {
    if (m_pid <= 0) return;
    if (m_ended) return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  // Ends the child now, for one that runs until it is told.
  void end() {
    if (m_pid <= 0 || m_ended) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_ended = true;
  }
  AsOtherUser(const AsOtherUser&) = delete;
  AsOtherUser& operator=(const AsOtherUser&) = delete;

  // Up to `count` bytes of the report, fewer when it ends or `limit` passes.
  std::string read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{m_report.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::read(m_report.get(), buf, std::min(sizeof buf, count - out.size()));
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::string rest(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return read(SIZE_MAX, limit); }

 private:
  pid_t m_pid = -1;
  bool m_ended = false;
  base::Fd m_report;
};

// A word from this process to a child forked after the cue was made, for a child that must wait
// until this side has looked at something.
class Cue {
 public:
  Cue() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    m_read.reset(fds[0]);
    m_write.reset(fds[1]);
  }
  void give() { (void)base::write_all(m_write.get(), "1"); }
  // In the child: whether the word came within `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    pollfd p{m_read.get(), POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(m_read.get(), &c, 1) == 1;
  }

 private:
  base::Fd m_read;
  base::Fd m_write;
};

// What a client of another user met: the bytes the server sent before it closed, and how long
// after connecting it closed.
struct Met {
  bool connected = false;
  std::string received;
  double seconds = 0;
};

// Connects to 127.0.0.1:port as another user, sends `request` and reads until the server closes
// (at most 20 s). The child stays connected until then, so the server always meets a live peer.
inline Met other_user_client(std::uint16_t port, const std::string& request) {
  AsOtherUser child([&](int report) {
    const auto start = std::chrono::steady_clock::now();
    auto fd = base::connect_loopback(port, base::Millis(2000));
    if (!fd) return;
    (void)base::write_all(fd->get(), request);
    (void)base::set_receive_timeout(fd->get(), base::Millis(20000));
    auto got = base::read_to_end(fd->get(), 1 << 20);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = got ? *got : std::string();
    (void)base::write_all(report, std::string(reinterpret_cast<const char*>(&seconds), sizeof seconds) + text);
  });
  Met met;
  const std::string report = child.rest();
  if (report.size() < sizeof(double)) return met;
  met.connected = true;
  std::memcpy(&met.seconds, report.data(), sizeof(double));
  met.received = report.substr(sizeof(double));
  return met;
}

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// Sends `request` to 127.0.0.1:port as another user, `times` times in a row, each on a new
// connection that is closed at once after it; returns when all have been sent. Sent as fast as the
// system takes them, so that a server that takes its connections one at a time meets many whose
// sender has already left.
inline void other_user_sends_and_closes(std::uint16_t port, const std::string& request, int times = 1) {
  AsOtherUser child([&](int report) {
    const sockaddr_in to = loopback_address(port);
    for (int i = 0; i < times; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) (void)base::write_all(fd, request);
      ::close(fd);
    }
    (void)base::write_all(report, "1");
  });
  (void)child.read(1);
}

// Processes of another user that connect to 127.0.0.1:port and close again in a loop, as fast as
// they can (without waiting for a connect to finish), until the object ends. The constructor
// returns once each has tried its first hundred connects.
class ConnectFlood {
 public:
  ConnectFlood(std::uint16_t port, int processes) {
    for (int i = 0; i < processes; ++i) {
      m_children.push_back(std::make_unique<AsOtherUser>([port](int report) {
        const sockaddr_in to = loopback_address(port);
        for (unsigned n = 0;; ++n) {
          if (n == 100) (void)base::write_all(report, "1");
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (fd < 0) continue;
          (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          ::close(fd);
        }
      }));
    }
    for (auto& child : m_children) m_under_way += child->read(1).size();
  }
  // How many of the processes reported their flood under way.
  std::size_t under_way() const { return m_under_way; }
  ~ConnectFlood() {
    for (auto& child : m_children) child->end();
  }
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;

 private:
  std::vector<std::unique_ptr<AsOtherUser>> m_children;
  std::size_t m_under_way = 0;
};

} // namespace lunso::testing
