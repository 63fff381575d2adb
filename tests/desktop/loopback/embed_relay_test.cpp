// The loopback relay server and its video embed page.
#include "desktop/loopback/embed_relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "desktop/windows/nav_guard.h"
#include "desktop/loopback/relay_test_support.h"
#include "dispatch/headless_app.h"
#include "support/wait.h"

namespace lunso::embed_relay {
namespace {

using lunso::testing::body_of;
using lunso::testing::connect_to;
using lunso::testing::round_trip;
using lunso::testing::head_of;
using lunso::testing::read_all;
using lunso::testing::seconds_since;

const std::string kStyle =
    "html,body{margin:0;height:100%;overflow:hidden;background:#000}iframe{display:block;border:0;width:100%;"
    "height:100%}";

std::string expected_page(const std::string& src) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>YouTube</title><style>" + kStyle +
         "</style></head><body><iframe src=\"" + src +
         "\" title=\"YouTube\" referrerpolicy=\"strict-origin-when-cross-origin\" allow=\"accelerometer; autoplay; "
         "clipboard-write; encrypted-media; gyroscope; picture-in-picture; web-share; fullscreen\" "
         "allowfullscreen></iframe></body></html>";
}

TEST(EmbedPage, Text) {
  const std::string prefix(nav_guard::kEmbedPrefix);
  EXPECT_EQ(page("abcDEF12_-x", 0), expected_page(prefix + "abcDEF12_-x"));
  EXPECT_EQ(page("abcDEF12_-x", 90), expected_page(prefix + "abcDEF12_-x?start=90"));
}

TEST(EmbedAnswer, Table) {
  constexpr std::uint16_t port = 4321;
  const std::string host = "Host: 127.0.0.1:4321\r\n";
  const std::string id = "abcDEF12_-x";
  const std::string prefix(nav_guard::kEmbedPrefix);
  const std::unexpected not_found(404);
  const std::unexpected bad_request(400);
  const struct {
    std::string head;
    std::expected<std::string, int> src;  // the iframe's address, or the refusal's status
  } cases[] = {
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + "\r\n", prefix + id},
      {"GET /youtube?id=" + id + "&start=90 HTTP/1.1\r\n" + host + "\r\n", prefix + id + "?start=90"},
      {"GET /youtube?id=" + id + "&start=0 HTTP/1.1\r\n" + host + "\r\n", prefix + id},
      {"GET /youtube?start=999999&id=" + id + " HTTP/1.1\r\n" + host + "\r\n", prefix + id + "?start=999999"},
      {"GET /youtube?id=" + id + "&start=1234567 HTTP/1.1\r\n" + host, prefix + id},
      {"GET /youtube?id=" + id + "&start=12a HTTP/1.1\r\n" + host, prefix + id},
      {"GET /youtube?id=" + id + "&start=+5 HTTP/1.1\r\n" + host, prefix + id},
      {"GET /youtube?start=5&id=" + id + "&start=x HTTP/1.1\r\n" + host, prefix + id + "?start=5"},
      {"GET /youtube?id=" + id + "&id=ABCDEFGHIJK HTTP/1.1\r\n" + host, prefix + "ABCDEFGHIJK"},
      {"GET /youtube?id=" + id + "&id=short HTTP/1.1\r\n" + host, prefix + id},
      {"GET /youtube?id&x=1&id=" + id + " HTTP/1.1\r\n" + host, prefix + id},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n  hOsT  :  127.0.0.1:4321  \r\n\r\n", prefix + id},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + "\r\nOrigin: x\r\n", prefix + id},
      // A header two readers may take apart differently, given twice: refused whole.
      {"GET /youtube?id=" + id + " HTTP/1.1\r\nHost: nowhere\r\n" + host + "\r\n", bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + "Host: 127.0.0.1:4322\r\n\r\n", bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + host + "\r\n", bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + "Origin: a\r\norigin: a\r\n\r\n", bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + "Range: bytes=0-1\r\nRANGE : bytes=0-1\r\n\r\n",
       bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + "If-Range: a\r\nIf-Range: b\r\n\r\n", prefix + id},
      {"GET /youtube?id=abcDEF12_- HTTP/1.1\r\n" + host, not_found},
      {"GET /youtube?id=abcDEF12_-xy HTTP/1.1\r\n" + host, not_found},
      {"GET /youtube?id=abcDEF12.-x HTTP/1.1\r\n" + host, not_found},
      {"GET /youtube?id=abcDEF12%5F-x HTTP/1.1\r\n" + host, not_found},
      {"HEAD /youtube?id=" + id + " HTTP/1.1\r\n" + host, not_found},
      {"get /youtube?id=" + id + " HTTP/1.1\r\n" + host, not_found},
      {"GET /youtube/?id=" + id + " HTTP/1.1\r\n" + host, not_found},
      {"GET /YouTube?id=" + id + " HTTP/1.1\r\n" + host, not_found},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\nHost: localhost:4321\r\n", not_found},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + "Origin: null\r\n", not_found},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n" + host + "Bad line\r\n", not_found},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\n", not_found},
      {"GET /youtube?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1:4321", prefix + id},
      // The request line is "method target version" and nothing else; judged before anything else.
      {"", bad_request},
      {"GET\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + "\r\n" + host, bad_request},
      {"HEAD /youtube?id=" + id + "\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1", bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1 \r\n" + host, bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1 x\r\n" + host, bad_request},
      {"GET  /youtube?id=" + id + " HTTP/1.1\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + "  HTTP/1.1\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.1\n" + host, bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.10\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + " HTTP/a.1\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + " HTTPS/1.1\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + " http/1.1\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + "\t HTTP/1.1\r\n" + host, bad_request},
      {"G\"T /youtube?id=" + id + " HTTP/1.1\r\n" + host, bad_request},
      {"\x7f /youtube?id=" + id + " HTTP/1.1\r\n" + host, bad_request},
      {"GET /youtube?id=" + id + " HTTP/1.0\r\n" + host, prefix + id},
      {"GET /youtube?id=" + id + " HTTP/2.0\r\n" + host, prefix + id},
  };
  for (const auto& c : cases) {
    auto got = answer(c.head, port);
    if (c.src) {
      EXPECT_EQ(got, expected_page(*c.src)) << c.head;
    } else {
      EXPECT_EQ(got, c.src) << c.head;
    }
  }
}

std::string comm_names() {
  std::string all;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return all;
  while (auto* e = ::readdir(dir)) {
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(f, name)) all += name + "\n";
  }
  ::closedir(dir);
  return all;
}

class EmbedServer : public ::testing::Test {
 protected:
  std::uint16_t start_relay() {
    dispatch::Harness harness([](dispatch::Dispatcher& d) { register_commands(d); });
    auto reply = harness.call("youtube_relay");
    const auto* json = std::get_if<shell::Json>(&reply);
    EXPECT_TRUE(json && json->is_string());
    if (!json || !json->is_string()) return 0;
    const std::string address = json->get<std::string>();
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(address.starts_with(prefix) && address.ends_with("/youtube")) << address;
    return static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size())));
  }
  void wait_for_workers(unsigned n) {
    for (int i = 0; i < 200 && WORKERS.load() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(WORKERS.load(), n);
  }
};

TEST_F(EmbedServer, AnswersOnOnePortForTheProcess) {
  EXPECT_EQ(nav_guard::embed_relay_port(), std::nullopt);
  const std::uint16_t port = start_relay();
  ASSERT_NE(port, 0);
  EXPECT_EQ(start_relay(), port);
  EXPECT_EQ(nav_guard::embed_relay_port(), port);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string got = round_trip(port, "GET /youtube?id=abcDEF12_-x&start=90 HTTP/1.1\r\n" + host + "\r\n");
  const std::string body = expected_page(std::string(nav_guard::kEmbedPrefix) + "abcDEF12_-x?start=90");
  EXPECT_EQ(head_of(got),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
                "strict-origin-when-cross-origin\r\nContent-Security-Policy: default-src 'none'; style-src "
                "'unsafe-inline'; frame-src https://www.youtube-nocookie.com/embed/\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(got), body);

  got = round_trip(port, "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"))
      << got;
  EXPECT_EQ(body_of(got), "");

  // A head over 16 KiB is not judged at all.
  got = round_trip(port, "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'a'));
  EXPECT_EQ(got, too_long_answer());
  // Not UTF-8: replaced, then judged.
  got = round_trip(port, "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\nX-Bin: \xff\xfe\r\n" + host + "\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 40);
  wait_for_workers(0);
}

// Whatever the client sent, it gets its whole answer and then the end of the stream: what the
// server does not read of a request (a head past its limit, a body, even when they come after the
// answer) is read away before the close, so that no write of the client meets a reset. A request
// line that is not one is answered as such.
TEST_F(EmbedServer, AnswersArriveWhole) {
  const std::uint16_t port = start_relay();
  ASSERT_NE(port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string page = expected_page(std::string(nav_guard::kEmbedPrefix) + "abcDEF12_-x");
  const struct {
    std::string name;
    std::string request;
    std::vector<std::string> later;
    std::string status;
    std::string body;
  } cases[] = {
      // Not judged at all: what stands past the cut would go unseen.
      {"head past its limit", "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'a'),
       {std::string(5000, 'a'), "\r\n\r\n"}, "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"an Origin past the cut",
       "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\n" + host + "X-Pad: " + std::string(16800, 'a') +
           "\r\nOrigin: http://evil.example\r\n\r\n",
       {}, "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"body", "POST /youtube?id=abcDEF12_-x HTTP/1.1\r\n" + host + "Content-Length: 200000\r\n\r\n",
       {std::string(100000, 'b'), std::string(100000, 'b')}, "HTTP/1.1 404 Not Found", ""},
      {"no version", "GET /youtube?id=abcDEF12_-x\r\n" + host + "\r\n", {}, "HTTP/1.1 400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    const auto got = lunso::testing::send_then_read(port, c.request, c.later);
    if (!got) {
      ADD_FAILURE() << c.name << ": " << got.error();
      continue;
    }
    EXPECT_EQ(got->substr(0, got->find("\r\n")), c.status) << c.name;
    EXPECT_NE(got->find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(body_of(*got), c.body) << c.name;
  }
  wait_for_workers(0);
}

// A start that failed (here: no descriptor left for the listener) is tried again by the next
// request instead of leaving the relay off for the rest of the process.
TEST_F(EmbedServer, AFailedStartIsTriedAgainAtTheNextRequest) {
  // UBSan checks the type of an object it meets first through a pipe, which a process without
  // descriptors cannot make: it would report every such object. A call through a stand-in first
  // makes it meet the call's own objects while it still has descriptors.
  dispatch::Harness stand_in([](dispatch::Dispatcher& d) {
    d.register_handler("youtube_relay", [](dispatch::Args&) { return dispatch::null_reply(); });
  });
  ASSERT_TRUE(std::holds_alternative<shell::Json>(stand_in.call("youtube_relay")));
  dispatch::Harness harness([](dispatch::Dispatcher& d) { register_commands(d); });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const shell::Reply failed = harness.call("youtube_relay");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(std::holds_alternative<shell::Json>(failed));
  EXPECT_EQ(std::get<shell::Json>(failed), nullptr);
  EXPECT_EQ(nav_guard::embed_relay_port(), std::nullopt);

  const std::uint16_t port = start_relay();
  ASSERT_NE(port, 0);
  EXPECT_EQ(start_relay(), port);
  EXPECT_EQ(nav_guard::embed_relay_port(), port);
  const std::string got = round_trip(port, "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\nHost: 127.0.0.1:" +
                                               std::to_string(port) + "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

// A connection holds a connection thread only once it has begun its head: silent ones wait at the
// door, and when too many wait there the one silent longest makes room. Eight that have begun
// hold the eight threads; a ninth waits at the door for a place rather than being turned away.
TEST_F(EmbedServer, OnlyConnectionsThatSpeakHoldAWorker) {
  const std::uint16_t port = start_relay();
  ASSERT_NE(port, 0);
  const std::string request = "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\n\r\n";
  std::vector<base::Fd> silent;
  for (int i = 0; i < 70; ++i) silent.push_back(connect_to(port));
  // The six silent longest are closed to make room; none holds a thread.
  for (int i = 0; i < 6; ++i) {
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(silent[i].get()), "") << i;
    EXPECT_LT(seconds_since(t), 2.0) << i;
  }
  EXPECT_EQ(WORKERS.load(), 0u);
  EXPECT_TRUE(round_trip(port, request).starts_with("HTTP/1.1 200 OK\r\n"));
  silent.clear();

  std::vector<base::Fd> begun;
  for (int i = 0; i < 8; ++i) {
    begun.push_back(connect_to(port));
    ASSERT_TRUE(base::write_all(begun.back().get(), "GET").has_value());
  }
  wait_for_workers(8);
  EXPECT_NE(comm_names().find("embed-relay\n"), std::string::npos) << comm_names();
  // A connection's thread is counted before it starts and names itself once running.
  EXPECT_TRUE(test_support::wait_until([] { return comm_names().find("embed-relay-con\n") != std::string::npos; }, std::chrono::milliseconds(2000)))
      << comm_names();

  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto t = std::chrono::steady_clock::now();
  base::Fd ninth = connect_to(port);
  ASSERT_TRUE(base::write_all(ninth.get(), request).has_value());
  // The eight are judged on what came after 5 s: no whole request line. They close once they have
  // read their answer, as a browser does (until then each thread waits a while for the client's
  // close); then the ninth has its turn.
  for (auto& fd : begun) {
    const std::string judged = read_all(fd.get());
    EXPECT_TRUE(judged.starts_with("HTTP/1.1 400 Bad Request\r\n")) << judged;
    fd.reset();
  }
  const std::string answer = read_all(ninth.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_GT(seconds_since(t), 3.0);
  EXPECT_LT(seconds_since(t), 8.0);
  wait_for_workers(0);
}

TEST_F(EmbedServer, ChildrenInheritNoSocket) {
  const std::uint16_t port = start_relay();
  ASSERT_NE(port, 0);
  base::Fd open_conn = connect_to(port);
  ASSERT_TRUE(base::write_all(open_conn.get(), "G").has_value());
  wait_for_workers(1);
  base::ChildSpec cmd;
  cmd.program = "/bin/ls";
  cmd.argv = {"ls", "/proc/self/fd"};
  auto out = base::run_to_end(cmd, 1 << 16, std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value());
  // ls has its own listing open as fd 3.
  std::set<std::string> fds;
  std::string rest = out->out;
  for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) fds.insert(rest.substr(0, at));
  EXPECT_TRUE(fds.size() <= 4 && fds.count("0") && fds.count("1") && fds.count("2")) << out->out;
  // And every socket of this process is close-on-exec in the first place.
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:")) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    }
  }
  ::closedir(dir);
}

} // namespace
} // namespace lunso::embed_relay
