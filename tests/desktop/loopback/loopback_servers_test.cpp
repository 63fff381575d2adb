// The three loopback servers (the MCP endpoint, the relay server and the sign-in listener) against
// hostile local clients: another user's process, heads sent a byte at a time, floods of
// connections that never send their head.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/loopback/embed_relay.h"
#include "desktop/mcp/mcp_commands.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/loopback/oauth.h"
#include "desktop/loopback/relay_test_support.h"
#include "dispatch/headless_app.h"
#include "support/other_user.h"
#include "support/tcp_table.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace lunso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::seconds_since;

// What a client met: the bytes the server sent until it closed, and when it closed (or the limit
// ran out, when `closed` is false).
struct Closed {
  std::string received;
  double seconds = 0;
  bool closed = false;
};

// Reads until the server closes the connection, at most `limit`.
Closed until_closed(int fd, std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit = 12s) {
  (void)base::set_receive_timeout(fd, limit);
  Closed out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = n == 0 || errno == ECONNRESET;
      break;
    }
    out.received.append(buf, static_cast<std::size_t>(n));
  }
  out.seconds = seconds_since(since);
  return out;
}

// A request to one of the servers, and how its answer begins.
struct Request {
  std::string server;
  std::uint16_t port;
  std::string request;
  std::string answer_begins;
};

class LoopbackServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    m_harness.app().state().manage(m_oauth);
    mcp::InitParams params;
    params.app_data_dir = (m_root / "data").string();
    ASSERT_TRUE(mcp::init(m_harness.app(), std::move(params)).has_value());
    auto text = base::read_file((m_root / "data" / std::string(mcp::kEndpointFileName)).string());
    ASSERT_TRUE(text.has_value());
    auto endpoint = mcp::read_endpoint(*text);
    ASSERT_TRUE(endpoint.has_value());
    m_mcp = *endpoint;
    m_harness.call("mcp_ready");
    m_relay = embed_relay::PORT.get().value_or(0);
    ASSERT_NE(m_relay, 0);
  }
  // The exit step, before the harness goes: a connection's thread may still be emitting.
  void TearDown() override { mcp::remove_endpoint(m_harness.app()); }

  std::string youtube_request() const {
    return "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_relay) + "\r\n\r\n";
  }
  oauth::Listening listen() { return oauth::oauth_listen(*m_oauth, "en").value(); }
  // "oauth_wait" as the page calls it, on this (the harness's main) thread.
  std::string wait_for(std::uint64_t id) {
    auto reply = m_harness.call("oauth_wait", shell::Json{{"id", id}});
    if (auto error = dispatch::rejection_of(reply)) return "rejected: " + *error;
    return std::get<shell::Json>(reply).dump();
  }
  // The number of "mcp-request" events once `limit` has passed or `count` arrived.
  std::size_t events(std::size_t count, std::chrono::milliseconds limit) {
    m_harness.app().run_until([&] { return m_log.events().size() >= count; }, limit);
    return m_log.events().size();
  }
  // The request lines that reached the interface, once `last` is among them (or 10 s have passed).
  // Connections are taken in their order: when a request sent after others has come, those had
  // their turn.
  std::vector<std::string> lines_until(const std::string& last) {
    const auto lines = [&] {
      std::vector<std::string> out;
      for (const auto& event : m_log.events()) out.push_back(event.payload.value("line", ""));
      return out;
    };
    m_harness.app().run_until(
        [&] {
          const auto now = lines();
          return std::ranges::find(now, last) != now.end();
        },
        10s);
    return lines();
  }

  // The interface answers every request at once, on the event's own thread.
  void answer_requests_at_once() {
    auto relay = m_harness.app().state().get<mcp::Relay>();
    ASSERT_TRUE(relay);
    m_harness.app().add_event_sink([relay](const dispatch::EventView& event) {
      if (event.name != mcp::kRequestEvent) return;
      if (auto side = relay->find_conn(event.payload.at("conn").get<std::uint64_t>())) {
        (void)mcp::write_line(*side, R"({"id":1,"result":{}})");
      }
    });
  }
  // One round trip of `row` on a new connection, `limit` for its connect and for each read: the
  // beginning of the answer, and how long it took.
  static std::pair<std::string, double> round_trip_of(const Request& row, std::chrono::milliseconds limit) {
    const auto t = std::chrono::steady_clock::now();
    std::string got;
    if (auto fd = base::connect_loopback(row.port, limit)) {
      (void)base::set_receive_timeout(fd->get(), limit);
      if (base::write_all(fd->get(), row.request)) {
        char buf[4096];
        while (got.size() < row.answer_begins.size()) {
          const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    return {std::move(got), seconds_since(t)};
  }

  test_support::TempDir m_made{"lunso-servers"};
  fs::path m_root = m_made.path();
  std::shared_ptr<oauth::OAuth> m_oauth = std::make_shared<oauth::OAuth>();
  dispatch::Harness m_harness{[](dispatch::Dispatcher& d) {
    mcp::register_commands(d);
    embed_relay::register_commands(d);
    oauth::register_commands(d, {});
  }};
  dispatch::EventLog m_log{m_harness.app()};
  mcp::Endpoint m_mcp;
  std::uint16_t m_relay = 0;
};

// Another user's process may know the protocol, even the token: it is closed unanswered at once,
// before any thread reads it, and nothing it sends reaches the interface.
TEST_F(LoopbackServers, AnotherUsersClientIsClosedBeforeItIsRead) {
  if (!testing::can_switch_user()) GTEST_SKIP() << testing::kNeedsRoot;
  const oauth::Listening sign_in = listen();
  struct Row {
    std::string server;
    std::uint16_t port;
    std::string request;
  };
  const std::vector<Row> rows = {
      {"mcp endpoint", m_mcp.port, m_mcp.token + " panel main\n{\"id\":1}\n"},
      {"mcp endpoint, silent", m_mcp.port, ""},
      {"relay server", m_relay, youtube_request()},
      {"relay server, silent", m_relay, ""},
      {"sign-in listener", sign_in.port,
       "GET /auth/callback?s=" + sign_in.nonce + "&code=stolen HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  std::vector<testing::Met> met;
  // The sign-in listener takes connections only while a wait runs: the clients come meanwhile,
  // and then this user's browser with its own code.
  auto clients = std::async(std::launch::async, [&] {
    for (const auto& row : rows) met.push_back(testing::other_user_client(row.port, row.request));
    base::Fd browser = testing::connect_to(sign_in.port);
    (void)base::write_all(browser.get(), "GET /auth/callback?s=" + sign_in.nonce + "&code=mine HTTP/1.1\r\n\r\n");
    return browser;
  });
  EXPECT_EQ(wait_for(sign_in.id), R"({"code":"mine","error":null})");
  base::Fd browser = clients.get();
  ASSERT_EQ(met.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(met[i].connected) << rows[i].server;
    EXPECT_EQ(met[i].received, "") << rows[i].server;
    EXPECT_LT(met[i].seconds, 1.5) << rows[i].server;
  }

  // The same requests of this user are served, and only they reach the interface.
  base::Fd own = testing::connect_to(m_mcp.port);
  ASSERT_TRUE(base::write_all(own.get(), m_mcp.token + " panel main\n{\"id\":\"own\"}\n").has_value());
  EXPECT_EQ(lines_until(R"({"id":"own"})"), std::vector<std::string>{R"({"id":"own"})"})
      << "another user's request reached the interface";
  EXPECT_TRUE(testing::round_trip(m_relay, youtube_request()).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Another user's request on a connection closed at once after it: by the time the server takes the
// connection its sender has left, and its owner can no longer be read (the kernel names root). It
// is refused like any stranger's, also when this program runs as root.
TEST_F(LoopbackServers, AnotherUsersRequestSentAndClosedIsNotServed) {
  if (!testing::can_switch_user()) GTEST_SKIP() << testing::kNeedsRoot;
  const oauth::Listening sign_in = listen();
  struct Row {
    std::string server;
    std::uint16_t port;
    std::string request;
    int times;
  };
  const std::vector<Row> rows = {
      // Nothing takes the sign-in listener's connections until "oauth_wait".
      {"sign-in listener", sign_in.port,
       "GET /auth/callback?s=" + sign_in.nonce + "&code=FROM-NOBODY HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1},
      // The endpoint takes connections as they come: of many sent in a row, some wait for it
      // after their sender has left.
      {"mcp endpoint", m_mcp.port, m_mcp.token + " panel main\n{\"id\":1}\n", 300},
  };
  for (const auto& row : rows) testing::other_user_sends_and_closes(row.port, row.request, row.times);
  // This user's browser comes once the wait has taken the other user's connection from the queue.
  auto browser = std::async(std::launch::async, [&] {
    EXPECT_TRUE(test_support::wait_until([&] { return test_support::accept_queue(sign_in.port) == 0u; }, 10s));
    base::Fd fd = testing::connect_to(sign_in.port);
    (void)base::write_all(fd.get(), "GET /auth/callback?s=" + sign_in.nonce + "&code=mine HTTP/1.1\r\n\r\n");
    return fd;
  });
  EXPECT_EQ(wait_for(sign_in.id), R"({"code":"mine","error":null})");
  base::Fd held = browser.get();
  // A request of this user's sent after all of them is served, and only it.
  base::Fd own = testing::connect_to(m_mcp.port);
  ASSERT_TRUE(base::write_all(own.get(), m_mcp.token + " panel main\n{\"id\":\"own\"}\n").has_value());
  EXPECT_EQ(lines_until(R"({"id":"own"})"), std::vector<std::string>{R"({"id":"own"})"})
      << "another user's request reached the interface";
}

// A head or handshake sent a byte a second is cut at five seconds from the connect, whatever
// keeps arriving: the relay server judges what came, the endpoint closes silently.
TEST_F(LoopbackServers, AHeadHasFiveSecondsForTheWholeOfIt) {
  const std::vector<Request> rows = {
      {"mcp endpoint", m_mcp.port, m_mcp.token + " panel main\n", ""},
      // What came holds no whole request line.
      {"relay server", m_relay, youtube_request(), "HTTP/1.1 400 Bad Request\r\n"},
  };
  std::vector<std::future<Closed>> runs;
  for (const auto& row : rows) {
    runs.push_back(std::async(std::launch::async, [&row] {
      base::Fd fd = testing::connect_to(row.port);
      const auto start = std::chrono::steady_clock::now();
      std::atomic<bool> done{false};
      std::thread drip([&] {
        for (char c : row.request) {
          if (done || !base::write_all(fd.get(), std::string(1, c))) return;
          std::this_thread::sleep_for(1s);
        }
      });
      Closed closed = until_closed(fd.get(), start);
      done = true;
      drip.join();
      return closed;
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Closed closed = runs[i].get();
    EXPECT_TRUE(closed.received.starts_with(rows[i].answer_begins)) << rows[i].server << ": " << closed.received;
    if (rows[i].answer_begins.empty()) {
      EXPECT_EQ(closed.received, "") << rows[i].server;
    }
    EXPECT_GT(closed.seconds, 4.5) << rows[i].server;
    EXPECT_LT(closed.seconds, 7.0) << rows[i].server;
  }
  EXPECT_EQ(events(1, 100ms), 0u);
}

// Processes of this user holding `count` connections to a port that never send a byte, opening a
// new one for each the server closes, until the object ends: any local program of the user can.
class SilentHolders {
 public:
  SilentHolders(std::uint16_t port, std::size_t count) {
    constexpr std::size_t kMax = 256;
    if (count > kMax) return;
    int fds[kMax];
    pollfd polled[kMax];
    const sockaddr_in to = testing::loopback_address(port);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      // Only system calls from here on: the parent has threads.
      ::close(report[0]);
      const auto hold = [&to](int& fd) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          ::close(fd);
          fd = -1;
        }
      };
      for (std::size_t i = 0; i < count; ++i) hold(fds[i]);
      (void)base::write_all(report[1], "1");
      for (;;) {
        for (std::size_t i = 0; i < count; ++i) {
          if (fds[i] < 0) hold(fds[i]);
          polled[i] = pollfd{fds[i], POLLIN, 0};
        }
        if (::poll(polled, count, 100) < 0) continue;
        for (std::size_t i = 0; i < count; ++i) {
          if (polled[i].revents == 0) continue;
          // The server closed it: at once a new one in its place.
          ::close(fds[i]);
          hold(fds[i]);
        }
      }
    }
    ::close(report[1]);
    base::Fd reading(report[0]);
    (void)base::set_receive_timeout(reading.get(), 10s);
    char byte;
    m_under_way = m_pid > 0 && ::read(reading.get(), &byte, 1) == 1;
  }
  ~SilentHolders() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  SilentHolders(const SilentHolders&) = delete;
  SilentHolders& operator=(const SilentHolders&) = delete;
  bool under_way() const { return m_under_way; }

 private:
  pid_t m_pid = -1;
  bool m_under_way = false;
};

// Whether the times of round trips keep within bounds; prints them.
void expect_round_trips_within(const std::string& name, std::vector<double> trips, double median_bound,
                               double worst_bound) {
  ASSERT_FALSE(trips.empty()) << name;
  std::sort(trips.begin(), trips.end());
  const double median = trips[trips.size() / 2];
  std::printf("%s: %zu round trips, median %.4f s, worst %.4f s\n", name.c_str(), trips.size(), median, trips.back());
  EXPECT_LT(median, median_bound) << name;
  EXPECT_LT(trips.back(), worst_bound) << name;
}

// Connections that never send a byte cannot keep out those that do: however many a process of
// this user holds (and opens again as soon as one is closed), this user's clients are served within
// a bound. Silent connections wait at the door without a thread, and when too many wait the one
// silent longest is closed, never the newcomer.
TEST_F(LoopbackServers, SilentConnectionsDoNotLockOutThisUsersClients) {
  constexpr std::size_t kHolders = 64;
  constexpr int kTrips = 12;
  constexpr double kMedianBound = 0.5;
  constexpr double kWorstBound = 2.0;
  answer_requests_at_once();
  const std::vector<Request> rows = {
      {"mcp endpoint", m_mcp.port, m_mcp.token + "\n{\"id\":1}\n", "{\"id\":1,"},
      {"relay server", m_relay, youtube_request(), "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& row : rows) {
    SilentHolders holders(row.port, kHolders);
    ASSERT_TRUE(holders.under_way()) << row.server;
    std::vector<double> trips;
    for (int i = 0; i < kTrips; ++i) {
      auto [got, took] = round_trip_of(row, 5s);
      trips.push_back(took);
      EXPECT_TRUE(got.starts_with(row.answer_begins)) << row.server << " round trip " << i << ": " << got;
    }
    expect_round_trips_within(row.server + " beside " + std::to_string(kHolders) + " silent connections", trips,
                              kMedianBound, kWorstBound);
  }

  // The sign-in listener: "oauth_wait" answers this user's browser (or gives up after 10 s).
  m_oauth->timings.wait = 10s;
  std::vector<double> waits;
  for (int round = 0; round < 3; ++round) {
    const oauth::Listening sign_in = listen();
    std::unique_ptr<SilentHolders> holders;
    auto browser = std::async(std::launch::async, [&] {
      holders = std::make_unique<SilentHolders>(sign_in.port, kHolders);
      // The wait takes connections from now on: the holders' first ones and then the browser's.
      std::this_thread::sleep_for(300ms);
      const auto t = std::chrono::steady_clock::now();
      base::Fd fd = testing::connect_to(sign_in.port);
      (void)base::write_all(fd.get(), "GET /auth/callback?s=" + sign_in.nonce + "&code=mine HTTP/1.1\r\n\r\n");
      return std::pair(std::move(fd), t);
    });
    EXPECT_EQ(wait_for(sign_in.id), R"({"code":"mine","error":null})") << "round " << round;
    auto [fd, sent] = browser.get();
    waits.push_back(seconds_since(sent));
    ASSERT_TRUE(holders && holders->under_way());
    oauth::oauth_finish(*m_oauth, sign_in.id, false);
  }
  expect_round_trips_within("sign-in listener beside " + std::to_string(kHolders) + " silent connections", waits,
                            kMedianBound, kWorstBound);
}

// A client that sends its request and then shuts down its writing side (as `nc -N` does) still
// holds its socket and waits for the answer: it is this user's, whatever state its half of the
// connection is in.
TEST_F(LoopbackServers, AClientThatShutsItsWritingSideIsServed) {
  constexpr int kClients = 40;
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    base::Fd fd = testing::connect_to(m_relay);
    ASSERT_TRUE(base::write_all(fd.get(), youtube_request()).has_value());
    ::shutdown(fd.get(), SHUT_WR);
    if (testing::read_all(fd.get()).starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
  }
  EXPECT_EQ(answered, kClients) << "relay server";

  std::vector<base::Fd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(testing::connect_to(m_mcp.port));
    ASSERT_TRUE(base::write_all(clients.back().get(), m_mcp.token + "\n{\"id\":" + std::to_string(i) + "}\n").has_value());
    ::shutdown(clients.back().get(), SHUT_WR);
  }
  EXPECT_EQ(events(kClients, 10s), std::size_t(kClients)) << "mcp endpoint";
}

// Each server's end of each connection sends its writes at once: a reply written while an earlier
// one is still unacknowledged is not held back for the acknowledgement's delay.
TEST_F(LoopbackServers, EveryServerSendsItsWritesAtOnce) {
  const oauth::Listening sign_in = listen();
  struct Row {
    std::string server;
    std::uint16_t port;
    std::string begun;  // enough for a thread to take the connection, not a whole head
  };
  const std::vector<Row> rows = {
      {"mcp endpoint", m_mcp.port, m_mcp.token + "\n"},
      {"relay server", m_relay, "GET /you"},
      {"sign-in listener", sign_in.port, "GET /auth/call"},
  };
  std::map<std::string, int> no_delay;
  auto clients = std::async(std::launch::async, [&] {
    for (const auto& row : rows) {
      base::Fd fd = testing::connect_to(row.port);
      (void)base::write_all(fd.get(), row.begun);
      // The server sets the option right after its accept: the end may be seen in between.
      test_support::wait_until(
          [&] {
            const int server_end = test_support::accepted_end_of(fd.get());
            int value = -1;
            socklen_t size = sizeof value;
            if (server_end < 0 || ::getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) return false;
            no_delay[row.server] = value;
            return value == 1;
          },
          10s);
      if (row.port == sign_in.port) {
        (void)base::write_all(fd.get(), "back?s=" + sign_in.nonce + "&code=mine HTTP/1.1\r\n\r\n");
        return fd;
      }
    }
    return base::Fd();
  });
  EXPECT_EQ(wait_for(sign_in.id), R"({"code":"mine","error":null})");
  base::Fd browser = clients.get();
  for (const auto& row : rows) EXPECT_EQ(no_delay[row.server], 1) << row.server;
}

// Another user's processes connecting and closing in a loop while this user's client goes on
// with its round trips: this user stays served. Loopback TCP promises no more than the kernel's
// queue does (a connect whose first packet meets a full queue waits a second for its retry), so
// the bounds are on the median and on the worst round trip, generous for a loaded machine; a
// server that takes the flood one connection at a time leaves this user's connects waiting for
// retry after retry, seconds each.
TEST_F(LoopbackServers, AnotherUsersConnectFloodDoesNotStarveThisUser) {
  if (!testing::can_switch_user()) GTEST_SKIP() << testing::kNeedsRoot;
  // The MCP round trip as an agent tool makes it: the interface answers each request at once.
  answer_requests_at_once();
  const std::vector<Request> rows = {
      {"mcp endpoint", m_mcp.port, m_mcp.token + "\n{\"id\":1}\n", "{\"id\":1,"},
      {"relay server", m_relay, youtube_request(), "HTTP/1.1 200 OK\r\n"},
  };
  // Three retries of a dropped first packet (one second, then two, then four) stay within the
  // worst bound: on a loaded machine one connect in twenty may meet the full queue three times.
  // The median tells a server that keeps up from one that does not.
  constexpr double kMedianBound = 0.5;
  constexpr double kWorstBound = 8.0;
  constexpr std::size_t kTrips = 20;
  for (const auto& row : rows) {
    testing::ConnectFlood flood(row.port, 2);
    ASSERT_EQ(flood.under_way(), 2u) << row.server;
    const auto give_up = std::chrono::steady_clock::now() + 12s;
    std::vector<double> trips;
    while (trips.size() < kTrips && std::chrono::steady_clock::now() < give_up) {
      auto [got, took] = round_trip_of(row, 10s);
      trips.push_back(took);
      EXPECT_TRUE(got.starts_with(row.answer_begins)) << row.server << ": " << got;
      if (took > kWorstBound) break;
    }
    expect_round_trips_within(row.server + " under another user's connect flood", trips, kMedianBound, kWorstBound);
  }
}

} // namespace
} // namespace lunso
