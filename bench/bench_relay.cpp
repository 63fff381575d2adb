// The media relay's throughput: 200 MiB fetched as 25 sequential 8 MiB Range requests, one
// connection each, from a file in the page cache. The baseline is a minimal loopback server in
// the same process that reads a request head, writes a fixed head and sendfile()s the range.
// Prints one JSON line: MB/s for ours and the baseline, their ratio (ours / baseline), and the
// machine's load averages before and after (the ratio falls as the load rises).
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "desktop/loopback/embed_relay.h"
#include "desktop/loopback/media_relay.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"
#include "dispatch/headless_app.h"
#include "machine_load.h"
#include "support/temp_dir.h"

namespace {

using namespace lunso;
using Clock = std::chrono::steady_clock;
using bench::load_average;

constexpr std::uint64_t kPart = 8'388'608;
constexpr int kParts = 25;
constexpr std::uint64_t kSize = kPart * kParts;  // 200 MiB
constexpr int kRounds = 10;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_relay: %s\n", why.c_str());
  std::exit(1);
}

// One Range GET on a new connection; checks the status, the range and the byte count.
void fetch(std::uint16_t port, const std::string& target, std::uint64_t first, std::vector<char>& buffer) {
  auto fd = base::connect_loopback(port, base::Millis(5000));
  if (!fd) fail("connect");
  const std::uint64_t last = first + kPart - 1;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nRange: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n\r\n";
  if (!base::write_all(fd->get(), request)) fail("send");
  std::string head;
  std::uint64_t body = 0;
  for (;;) {
    const ssize_t n = ::recv(fd->get(), buffer.data(), buffer.size(), 0);
    if (n < 0) fail("recv");
    if (n == 0) break;
    if (body == 0 && head.find("\r\n\r\n") == std::string::npos) {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        body = head.size() - (end + 4);
        head.resize(end + 4);
      }
    } else {
      body += static_cast<std::uint64_t>(n);
    }
  }
  const std::string range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(kSize);
  if (!head.starts_with("HTTP/1.1 206 ") || head.find("Content-Range: " + range + "\r\n") == std::string::npos) {
    fail("unexpected head: " + head);
  }
  if (body != kPart) fail("short body: " + std::to_string(body));
}

// Seconds for one pass over the whole file.
double pass(std::uint16_t port, const std::string& target, std::vector<char>& buffer) {
  const auto start = Clock::now();
  for (int i = 0; i < kParts; ++i) fetch(port, target, kPart * static_cast<std::uint64_t>(i), buffer);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: a head read to its blank line, the "bytes=a-b" of its Range header, a fixed head
// and sendfile().
std::uint16_t start_baseline(const std::string& path) {
  auto listener = base::listen_loopback(0);
  if (!listener) fail("baseline listen");
  const std::uint16_t port = listener->port;
  std::thread([fd = std::move(listener->fd), path]() mutable {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (;;) {
      auto conn = base::accept_connection(fd.get());
      if (!conn) continue;
      std::string head;
      char chunk[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn->get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      const auto at = head.find("bytes=");
      if (at == std::string::npos) continue;
      const std::uint64_t first = std::strtoull(head.c_str() + at + 6, nullptr, 10);
      const std::uint64_t last = std::strtoull(head.c_str() + head.find('-', at) + 1, nullptr, 10);
      const std::string out = "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Range: bytes " +
                              std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(kSize) +
                              "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\nConnection: close\r\n\r\n";
      if (!base::write_all(conn->get(), out)) continue;
      off_t offset = static_cast<off_t>(first);
      std::uint64_t left = last - first + 1;
      while (left > 0) {
        const ssize_t n = ::sendfile(conn->get(), file, &offset, left);
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
      }
      ::shutdown(conn->get(), SHUT_RDWR);
    }
  }).detach();
  return port;
}

} // namespace

int main() {
  namespace fs = std::filesystem;
  const test_support::TempDir made("lunso-bench-relay");
  if (made.path().empty()) fail("mkdtemp");
  const fs::path root = made.path();
  fs::create_directories(root / "ws");
  const std::string file = (root / "ws" / "big.mp4").string();
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("create");
    for (std::uint64_t done = 0; done < kSize; done += block.size()) {
      if (!base::write_all(fd, std::string_view(block.data(), block.size()))) fail("write");
    }
    ::close(fd);
  }

  dispatch::Harness harness([](dispatch::Dispatcher& d) { media_relay::register_commands(d); });
  vault::VaultConfig config;
  config.wiki_root = (root / "wiki").string();
  config.sources_root = root.string();
  config.workspace = "ws";
  harness.app().state().manage(std::make_shared<vault::VaultState>((root / "desktop.json").string(), config));
  harness.app().state().manage(std::make_shared<opened::Opened>());
  auto reply = harness.call("media_relay");
  const auto* base_url = std::get_if<shell::Json>(&reply);
  if (!base_url || !base_url->is_string()) fail("no media relay");
  const std::string address = base_url->get<std::string>();
  const std::string target = address.substr(address.find("/media/")) + "big.mp4";
  const std::uint16_t port = *embed_relay::PORT.get();
  const std::uint16_t baseline_port = start_baseline(file);

  // Warm the page cache and both servers, then alternate passes so that both see the same
  // machine; the best pass of each counts (noise only ever adds time).
  std::vector<char> buffer(1 << 20);
  const std::string load_before = load_average();
  (void)pass(baseline_port, "/big.mp4", buffer);
  (void)pass(port, target, buffer);
  double best_ours = 1e300, best_theirs = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    best_ours = std::min(best_ours, pass(port, target, buffer));
    best_theirs = std::min(best_theirs, pass(baseline_port, "/big.mp4", buffer));
  }
  const double ours = static_cast<double>(kSize) / 1e6 / best_ours;
  const double theirs = static_cast<double>(kSize) / 1e6 / best_theirs;
  std::printf("{\"bench\":\"media_relay_range_200MiB\",\"load_before\":\"%s\",\"load_after\":\"%s\",\"ours\":%.1f,"
              "\"baseline\":%.1f,\"ratio\":%.3f,\"unit\":\"MB/s\",\"goal\":0.8}\n",
              load_before.c_str(), load_average().c_str(), ours, theirs, ours / theirs);
  std::fflush(stdout);
  return 0;
}
