#pragma once
// Raw loopback clients for the relay and sign-in servers.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "support/tcp_table.h"
#include "support/wait.h"

namespace lunso::testing {

inline base::Fd connect_to(std::uint16_t port) {
  auto fd = base::connect_loopback(port, base::Millis(2000));
  EXPECT_TRUE(fd.has_value()) << "connect " << port;
  if (!fd) return base::Fd();
  (void)base::set_receive_timeout(fd->get(), base::Millis(20000));
  return std::move(*fd);
}

// Everything the server sends until it closes (bounded by the receive limit).
inline std::string read_all(int fd) {
  auto got = base::read_to_end(fd, 64u << 20);
  return got ? *got : std::string("<read failed>");
}

// Sends `request` on a new connection and returns the whole answer.
inline std::string round_trip(std::uint16_t port, std::string_view request) {
  base::Fd fd = connect_to(port);
  if (!fd) return {};
  EXPECT_TRUE(base::write_all(fd.get(), request).has_value());
  return read_all(fd.get());
}

// Whether the server of the connection `fd` has had its turn with what the client sent: all of it
// has left the client, and the server has read it, has reset the connection, or has an answer
// waiting for the client to read it.
inline bool server_had_its_turn(int fd) {
  const std::uint16_t mine = test_support::local_port_of(fd);
  const std::uint16_t server = test_support::remote_port_of(fd);
  const auto client = test_support::tcp_socket(mine, server);
  if (!client) return true;  // reset
  if (client->send_queue > 0) return false;
  const auto theirs = test_support::tcp_socket(server, mine);
  return !theirs || theirs->receive_queue == 0 || theirs->send_queue > 0;
}

// Sends `request` on a new connection, then each of `later` after a pause, and reads once the
// server has had its turn with all of it: what arrived up to the end of the stream, or the error
// that met a write or the read (a reset, most likely).
inline std::expected<std::string, std::string> send_then_read(std::uint16_t port, std::string_view request,
                                                              const std::vector<std::string>& later = {}) {
  constexpr std::chrono::milliseconds kPause{150};
  base::Fd fd = connect_to(port);
  if (!fd) return std::unexpected("no connection");
  if (auto sent = base::write_all(fd.get(), request); !sent) return std::unexpected(std::strerror(sent.error()));
  for (const auto& piece : later) {
    std::this_thread::sleep_for(kPause);
    if (auto sent = base::write_all(fd.get(), piece); !sent) {
      return std::unexpected("later write: " + std::string(std::strerror(sent.error())));
    }
  }
  if (!test_support::wait_until([&] { return server_had_its_turn(fd.get()); }, std::chrono::seconds(10))) {
    return std::unexpected("the server neither read the request nor answered");
  }
  auto got = base::read_to_end(fd.get(), 64u << 20);
  if (!got) return std::unexpected("read: " + std::string(std::strerror(got.error())));
  return std::move(*got);
}

// The head of an answer (up to the blank line), and what follows it.
inline std::string head_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }
inline std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace lunso::testing
