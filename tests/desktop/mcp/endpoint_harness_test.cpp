// The endpoint as agents and the interface meet it: raw loopback clients on one side, the
// commands and events of the command harness on the other.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/executable.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/net.h"
#include "desktop/mcp/mcp_commands.h"
#include "desktop/mcp/endpoint.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"
#include "support/log_capture.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace lunso::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dispatch::Json;

using dispatch::json_of;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}


// Whether the resident size comes back to within 24 MiB of `before`, waiting up to 3 seconds for
// the threads that held the memory to end.
::testing::AssertionResult memory_came_back(std::size_t before) {
  std::size_t after = test_support::memory_bytes("VmRSS");
  for (int i = 0; i < 300 && after >= before + (24u << 20); ++i) {
    std::this_thread::sleep_for(10ms);
    after = test_support::memory_bytes("VmRSS");
  }
  if (after < before + (24u << 20)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "resident before " << (before >> 20) << " MiB, after " << (after >> 20)
                                       << " MiB";
}


// Sends `count` bytes of `fill` in pieces, so that the sender never holds them all. False when
// the peer stopped taking them.
bool send_bytes(int fd, std::size_t count, char fill) {
  const std::string piece(1 << 20, fill);
  while (count > 0) {
    const std::size_t n = std::min(count, piece.size());
    if (!base::write_all(fd, std::string_view(piece).substr(0, n))) return false;
    count -= n;
  }
  return true;
}

// Everything the peer sends until it closes; nothing more once `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit = 5s) {
  (void)base::set_receive_timeout(fd, limit);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer closed the connection (within `limit`) without sending a byte. A close with
// bytes left unread on its side arrives as a reset.
bool closed_silently(int fd, std::chrono::milliseconds limit = 5s) {
  (void)base::set_receive_timeout(fd, limit);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class McpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    m_data = m_root / "data" / "lunso";
    ASSERT_TRUE(start(m_harness, m_data).has_value());
    auto endpoint = read_endpoint(read_file(m_data / std::string(kEndpointFileName)));
    ASSERT_TRUE(endpoint.has_value());
    m_endpoint = *endpoint;
  }
  // The exit step, before the harness goes: a connection's thread may still be emitting.
  void TearDown() override { remove_endpoint(m_harness.app()); }
  static void register_mcp(dispatch::Dispatcher& d) {
    register_commands(d);
  }

  // The window "main" holds the chat "chat-1"; no other window holds one.
  static std::expected<void, std::string> start(dispatch::Harness& harness, const fs::path& data) {
    InitParams params;
    params.app_data_dir = data.string();
    params.chat_held_by = [](std::string_view label) -> std::optional<std::string> {
      if (label == "main") return "chat-1";
      return std::nullopt;
    };
    return init(harness.app(), std::move(params));
  }

  base::Fd connect() {
    auto fd = base::connect_loopback(m_endpoint.port, 2s);
    EXPECT_TRUE(fd.has_value());
    return fd ? std::move(*fd) : base::Fd();
  }
  base::Fd hello(const std::string& first) {
    base::Fd fd = connect();
    EXPECT_TRUE(base::write_all(fd.get(), first).has_value());
    return fd;
  }
  void send(const base::Fd& fd, const std::string& bytes) { EXPECT_TRUE(base::write_all(fd.get(), bytes).has_value()); }

  shell::Reply reply(std::uint64_t conn, const std::string& line) {
    return m_harness.call("mcp_reply", Json{{"conn", conn}, {"line", line}});
  }
  // Waits until connection `conn` is registered, proving it with an empty reply that the
  // client then reads ("\n").
  bool registered(std::uint64_t conn, const base::Fd& client) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (!dispatch::rejection_of(reply(conn, ""))) {
        base::BufferedReader reader(client.get());
        auto line = reader.read_line(16);
        return line && line->empty();
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits until connection `conn` has ended: a reply to it is refused with "closed". A reply that
  // fails to be written is refused sooner, while the connection's thread may still be ending.
  bool ended(std::uint64_t conn) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (dispatch::rejection_of(reply(conn, "x")) != "closed") {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits until the endpoint holds at most `bytes` request bytes.
  static bool held_at_most(Relay& relay, std::size_t bytes) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (relay.request_bytes.held() > bytes) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits until the endpoint holds `count` requests back for the interface.
  bool held_back(std::size_t count) {
    auto relay = m_harness.app().state().get<Relay>();
    return test_support::wait_until(
        [&] {
          std::lock_guard lock(relay->gate_mutex);
          return relay->gate.pending.size() == count;
        },
        5s);
  }

  std::vector<dispatch::RecordedEvent> wait_events(std::size_t count, std::chrono::milliseconds limit = 5s) {
    m_harness.app().run_until([&] { return m_log.events().size() >= count; }, limit);
    return m_log.events();
  }

  test_support::TempDir m_made{"lunso-mcp"};
  fs::path m_root = m_made.path();
  fs::path m_data;
  dispatch::Harness m_harness{register_mcp};
  dispatch::EventLog m_log{m_harness.app()};
  Endpoint m_endpoint;
};

TEST_F(McpEndpoint, WritesAPrivateEndpointFileInAPrivateFolder) {
  const std::string text = read_file(m_data / "mcp-endpoint.json");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"port":[0-9]+,"token":"[0-9a-f]{32}"\})"))) << text;
  EXPECT_EQ(text, endpoint_text(m_endpoint));
  EXPECT_EQ(mode_of(m_data / "mcp-endpoint.json"), 0600u);
  EXPECT_EQ(mode_of(m_data), 0700u);

  // An existing folder keeps its mode; the file is replaced with a new port and token.
  fs::path shared = m_root / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755), fs::perm_options::replace);
  std::ofstream(shared / "mcp-endpoint.json") << "stale";
  fs::permissions(shared / "mcp-endpoint.json", fs::perms(0644), fs::perm_options::replace);
  dispatch::Harness other(register_mcp);
  ASSERT_TRUE(start(other, shared).has_value());
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "mcp-endpoint.json"), 0600u);
  auto second = read_endpoint(read_file(shared / "mcp-endpoint.json"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->token, m_endpoint.token);
  EXPECT_NE(second->port, m_endpoint.port);
}

// At the program's end the file goes, unless another start has written its own over it since.
TEST_F(McpEndpoint, TheEndpointFileGoesAtTheEndUnlessAnotherStartReplacedIt) {
  const fs::path path = m_data / "mcp-endpoint.json";
  ASSERT_TRUE(fs::exists(path));
  remove_endpoint(m_harness.app());
  EXPECT_FALSE(fs::exists(path));
  remove_endpoint(m_harness.app());  // gone already: nothing happens

  dispatch::Harness other(register_mcp);
  ASSERT_TRUE(start(other, m_data).has_value());
  const std::string newer = endpoint_text(Endpoint{1, std::string(32, 'f')});
  std::ofstream(path, std::ios::trunc) << newer;
  remove_endpoint(other.app());
  EXPECT_EQ(read_file(path), newer);
}

// The connections' threads outlive the end step (and, in the command-line session, the
// application's handle): what they read afterwards reaches the application no more.
TEST_F(McpEndpoint, ARequestAfterTheEndReachesTheApplicationNoMore) {
  EXPECT_EQ(json_of(m_harness.call("mcp_ready")), Json(nullptr));
  base::Fd a = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, a));
  remove_endpoint(m_harness.app());
  send(a, "{\"id\":1}\n");
  a.reset();
  // The line was read before the end of the connection was.
  ASSERT_TRUE(ended(0));
  m_harness.app().run_until([] { return false; }, 100ms);
  EXPECT_TRUE(m_log.events().empty());
  auto relay = m_harness.app().state().get<Relay>();
  ASSERT_TRUE(relay);
  EXPECT_TRUE(held_at_most(*relay, 0));
}

TEST_F(McpEndpoint, AFailedStartLeavesTheRelayWithoutEndpoint) {
  std::ofstream(m_root / "file") << "x";
  dispatch::Harness other(register_mcp);
  auto started = start(other, m_root / "file" / "lunso");
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("(os error "), std::string::npos) << started.error();
  EXPECT_NE(started.error().find((m_root / "file" / "lunso").string()), std::string::npos)
      << "names the folder it could not make: " << started.error();
  EXPECT_EQ(dispatch::rejection_of(other.call("agent_mcp_bridge")), "not started");
  EXPECT_EQ(dispatch::rejection_of(other.call("mcp_reply", Json{{"conn", 0}, {"line", "x"}})), "closed");
  EXPECT_EQ(json_of(other.call("mcp_ready")), Json(nullptr));
}

TEST_F(McpEndpoint, RefusedHandshakesCloseSilentlyAndUseNoNumber) {
  const std::string& t = m_endpoint.token;
  std::string wrong_last = t;
  wrong_last.back() = wrong_last.back() == '0' ? '1' : '0';
  const std::vector<std::string> refused = {
      wrong_last + "\n",
      t.substr(0, 31) + "\n",
      t + "x\n",
      t + "  panel\n",
      t + " Panel\n",
      t + "\tpanel\n",
      t + " panel win-\n",
      t + " panel win-1a\n",
      t + " panel main extra\n",
      t + " panel \xff\n",
      "\n",
      "",
      std::string(300, 'a') + "\n",
  };
  for (const auto& first : refused) {
    base::Fd fd = hello(first);
    if (first.empty()) ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(closed_silently(fd.get())) << first;
  }

  base::Fd a = hello(t + "\r\n");
  ASSERT_TRUE(registered(0, a));
  base::Fd b = hello(t + " panel win-12\n");
  ASSERT_TRUE(registered(1, b));
  // 256 bytes without a newline are the whole first line; what follows is the first request.
  base::Fd c = hello(t + std::string(256 - t.size(), ' ') + "{\"id\":\"after\"}\n");
  ASSERT_TRUE(registered(2, c));

  EXPECT_EQ(json_of(m_harness.call("mcp_ready")), Json(nullptr));
  ASSERT_EQ(wait_events(1).size(), 1u);
  send(b, "{\"id\":1}\n");
  auto events = wait_events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "mcp-request");
  EXPECT_FALSE(events[0].target.has_value());
  EXPECT_EQ(events[0].payload.dump(), R"({"conn":2,"line":"{\"id\":\"after\"}","panel":false})");
  EXPECT_EQ(events[1].payload.dump(), R"({"conn":1,"line":"{\"id\":1}","panel":true,"window":"win-12"})");
}

// A client that sends nothing is disconnected after a second; one that has begun its handshake
// has five seconds from its connect for the whole of it.
TEST_F(McpEndpoint, ASilentClientIsDisconnected) {
  struct Row {
    std::string name;
    std::string sent;
    std::chrono::milliseconds at_least, below;
  };
  const std::vector<Row> rows = {
      {"silent", "", 800ms, 3s},
      {"a handshake begun", m_endpoint.token.substr(0, 8), 4500ms, 8s},
  };
  for (const auto& row : rows) {
    base::Fd fd = connect();
    const auto start = std::chrono::steady_clock::now();
    if (!row.sent.empty()) send(fd, row.sent);
    ASSERT_TRUE(closed_silently(fd.get(), 10s)) << row.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, row.at_least) << row.name;
    EXPECT_LT(took, row.below) << row.name;
  }
}

TEST_F(McpEndpoint, QueueHoldsTwoHundredFiftySixThenAnswersStillStarting) {
  base::Fd a = hello(m_endpoint.token + " panel main\n");
  std::string lines = "\n  \r\n";  // blank lines take no place
  for (int i = 0; i < 256; ++i) lines += "{\"id\":" + std::to_string(i) + "}\r\n";
  lines += "{\"method\":\"notifications/x\"}\n{\"id\":9,\"method\":\"tools/list\"}\n";
  send(a, lines);
  base::BufferedReader reader(a.get());
  (void)base::set_receive_timeout(a.get(), 5s);
  auto answer = reader.read_line(1024);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::string(R"({"error":{"code":-32000,"message":"Lunso on this computer is still starting. )") +
                         R"(Try again in a moment."},"id":9,"jsonrpc":"2.0"})");
  EXPECT_TRUE(m_log.events().empty());

  EXPECT_EQ(json_of(m_harness.call("mcp_ready")), Json(nullptr));
  auto events = m_log.events();
  ASSERT_EQ(events.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(events[i].payload.dump(), R"({"conn":0,"line":"{\"id\":)" + std::to_string(i) +
                                            R"(}","panel":true,"window":"main","chat":"chat-1"})");
  }
  EXPECT_EQ(json_of(m_harness.call("mcp_ready")), Json(nullptr));
  EXPECT_EQ(m_log.events().size(), 256u);

  // Once open, a request goes out at once; a page load closes the gate again.
  send(a, "{\"id\":300}\n");
  EXPECT_EQ(wait_events(257).size(), 257u);
  page_loading(m_harness.app());
  send(a, "{\"id\":301}\n");
  EXPECT_TRUE(held_back(1));
  EXPECT_EQ(m_log.events().size(), 257u);
  m_harness.call("mcp_ready");
  EXPECT_EQ(wait_events(258).back().payload["line"], "{\"id\":301}");
}

TEST_F(McpEndpoint, AClosedConnectionsQueuedRequestsAreNeverDelivered) {
  base::Fd a = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, a));
  base::Fd b = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(1, b));
  send(a, "{\"id\":\"a1\"}\n{\"id\":\"a2\"}\n");
  send(b, "{\"id\":\"b1\"}\n");
  EXPECT_TRUE(held_back(3));
  a.reset();
  EXPECT_TRUE(ended(0));

  // The held requests go out as the gate opens, on the caller's thread.
  m_harness.call("mcp_ready");
  const auto events = m_log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["line"], "{\"id\":\"b1\"}");
}

TEST_F(McpEndpoint, RepliesAreTrimmedWholeLinesOnTheirConnection) {
  base::Fd a = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, a));
  EXPECT_EQ(json_of(reply(0, "x  \n\n")), Json(nullptr));
  const std::string big = "{\"result\":\"" + std::string(100 * 1024, 'r') + "\"}";
  EXPECT_EQ(json_of(reply(0, big + "\n")), Json(nullptr));
  EXPECT_EQ(dispatch::rejection_of(reply(7, "x")), "closed");
  ::shutdown(a.get(), SHUT_WR);
  EXPECT_EQ(read_until_closed(a.get()), "x\n" + big + "\n");
  EXPECT_EQ(dispatch::rejection_of(reply(0, "x")), "closed");
}

// A reply holding a line break would reach the agent as two messages: refused, nothing written.
TEST_F(McpEndpoint, AReplyWithALineBreakInsideIsRefusedUnwritten) {
  base::Fd a = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, a));
  for (const std::string line : {"{\"id\":1}\n{\"id\":99,\"injected\":true}", "{\"id\":1}\r{\"id\":2}",
                                 "\n{\"id\":1}", "a\r\nb \n"}) {
    const auto refused = dispatch::rejection_of(reply(0, line));
    ASSERT_TRUE(refused.has_value()) << line;
    EXPECT_NE(refused->find("line break"), std::string::npos) << *refused;
  }
  // Trailing line ends are white space, trimmed as ever; the connection is still open.
  EXPECT_EQ(json_of(reply(0, "{\"id\":1}\r\n\n ")), Json(nullptr));
  ::shutdown(a.get(), SHUT_WR);
  EXPECT_EQ(read_until_closed(a.get()), "{\"id\":1}\n");
}

// A reply the peer does not take within the write limit is refused, and the connection ends with
// it: the half line that went out is never followed by another reply.
TEST_F(McpEndpoint, AReplyThatCannotBeWrittenWholeEndsTheConnection) {
  base::Fd a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(a.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_endpoint.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(a.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  send(a, m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, a));

  const auto start = std::chrono::steady_clock::now();
  const auto refused = dispatch::rejection_of(reply(0, std::string(16 << 20, 'r')));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("(os error "), std::string::npos) << *refused;
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 15s) << "the limit is for the whole reply, not for each send";

  // The peer gets the piece that went out, then the end of the connection.
  const std::string got = read_until_closed(a.get(), 10s);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), std::size_t(16) << 20);
  EXPECT_EQ(got.find_first_not_of('r'), std::string::npos) << "only the torn reply";
  EXPECT_TRUE(ended(0));
}

// A line longer than 64 MiB ends its connection with an error record; a long line within the
// bound is taken. Either way the memory comes back once the connection is gone.
TEST_F(McpEndpoint, ALineBeyondTheBoundEndsItsConnectionAndTheMemoryComesBack) {
  base::return_large_blocks();  // as the program does at its start
  const std::size_t before = test_support::memory_bytes("VmRSS");
  std::optional<test_support::LogCapture> records(std::in_place);

  // Within the bound: queued while the gate is closed.
  base::Fd within = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, within));
  send(within, "{\"id\":1,\"p\":\"");
  ASSERT_TRUE(send_bytes(within.get(), 48u << 20, 'p'));
  send(within, "\"}\n");

  base::Fd beyond = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(1, beyond));
  (void)send_bytes(beyond.get(), (64u << 20) + 16, 'q');  // the end may find the connection closed
  EXPECT_EQ(read_until_closed(beyond.get(), 10s), "");
  EXPECT_EQ(dispatch::rejection_of(reply(1, "x")), "closed");
  const auto errors = records->records();
  records.reset();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("[mcp] ")) << errors[0];

  EXPECT_EQ(json_of(reply(0, "{}")), Json(nullptr)) << "the long line's connection stays";
  within.reset();
  ASSERT_TRUE(ended(0));
  EXPECT_EQ(json_of(m_harness.call("mcp_ready")), Json(nullptr));
  EXPECT_TRUE(m_log.events().empty()) << "the ended connection's request went with it";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the resident size says nothing here";
#endif
  // The connection's thread gives the memory back as it ends, just after the number is gone.
  EXPECT_TRUE(memory_came_back(before));
}

// Connections that each stay within the line bound still hold no more together than the one
// request budget: the connection whose bytes would pass it is closed (and logged), the others keep
// theirs, and the memory comes back as they end.
TEST_F(McpEndpoint, RequestBytesOfAllConnectionsTogetherHaveOneBound) {
  base::return_large_blocks();  // as the program does at its start
  std::optional<test_support::LogCapture> records(std::in_place);
  auto relay = m_harness.app().state().get<Relay>();
  ASSERT_TRUE(relay);
  const std::size_t before = test_support::memory_bytes("VmRSS");

  // Six connections, each sending 60 MiB of a line that never ends, one after the other: two fit.
  const std::size_t each = std::size_t(60) << 20;
  std::vector<base::Fd> conns;
  std::vector<bool> taken;
  for (std::uint64_t i = 0; i < 6; ++i) {
    conns.push_back(hello(m_endpoint.token + "\n"));
    ASSERT_TRUE(registered(i, conns.back())) << i << " held " << relay->request_bytes.held();
    send(conns.back(), "{\"id\":" + std::to_string(i) + ",\"p\":\"");
    taken.push_back(send_bytes(conns.back().get(), each, ' '));
    // The endpoint holds what was sent before the next one starts.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (taken.back() && relay->request_bytes.held() < (i + 1) * each && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false, false, false, false}));
  EXPECT_LE(relay->request_bytes.held(), kRequestBytesMax);
  for (std::uint64_t i = 2; i < 6; ++i) {
    EXPECT_EQ(read_until_closed(conns[i].get()), "") << i;
    EXPECT_TRUE(ended(i)) << i;
  }
  const auto errors = records->records();
  records.reset();
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("[mcp] ")) << e;
  EXPECT_EQ(json_of(reply(0, "{}")), Json(nullptr));
  EXPECT_EQ(json_of(reply(1, "{}")), Json(nullptr));
#if !defined(__SANITIZE_ADDRESS__)
  const std::size_t holding = test_support::memory_bytes("VmRSS");
  EXPECT_LT(holding, before + (256u << 20)) << "resident before " << (before >> 20) << " MiB, while held "
                                            << (holding >> 20) << " MiB";
#endif

  // Once a line ends, its connection goes on; once the connections end, the bytes come back.
  send(conns[0], "\"}\n");
  conns.clear();
  ASSERT_TRUE(ended(0));
  ASSERT_TRUE(ended(1));
  EXPECT_TRUE(held_at_most(*relay, 0));
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the resident size says nothing here";
#endif
  EXPECT_TRUE(memory_came_back(before));
}

// Events waiting for the main thread still hold their lines: they count in the budget until
// they have gone out, so that a flood of requests faster than the windows take them is bounded too.
TEST_F(McpEndpoint, EventsWaitingForTheMainThreadCountInTheBudget) {
  auto relay = m_harness.app().state().get<Relay>();
  ASSERT_TRUE(relay);
  EXPECT_EQ(json_of(m_harness.call("mcp_ready")), Json(nullptr));
  test_support::LogCapture log;
  base::Fd a = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, a));
  // The main loop does not run meanwhile: each event's line stays counted, and the third line
  // passes the budget (whether its sending fails depends on how much the system buffers).
  for (int i = 0; i < 3; ++i) {
    send(a, "{\"id\":" + std::to_string(i) + ",\"p\":\"");
    if (!send_bytes(a.get(), std::size_t(50) << 20, ' ') || !base::write_all(a.get(), "\"}\n")) break;
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (relay->find_conn(0) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(relay->find_conn(0)) << "the connection ended";
  EXPECT_EQ(m_log.events().size(), 2u);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.records()[0].starts_with("[mcp] ")) << log.records()[0];
  // Once the events have gone out, their bytes come back.
  m_harness.app().run_until([] { return false; }, 100ms);
  EXPECT_TRUE(held_at_most(*relay, 0));
}

// A connection that once sent a long line does not keep the room it took while it stays open:
// idle connections would otherwise hold memory that no budget counts.
TEST_F(McpEndpoint, AnOpenConnectionGivesBackTheRoomOfALongLine) {
  base::return_large_blocks();
  auto relay = m_harness.app().state().get<Relay>();
  ASSERT_TRUE(relay);
  const std::size_t before = test_support::memory_bytes("VmRSS");
  std::vector<base::Fd> conns;
  for (std::uint64_t i = 0; i < 4; ++i) {
    conns.push_back(hello(m_endpoint.token + "\n"));
    ASSERT_TRUE(registered(i, conns.back()));
    // A blank line of 40 MiB: read whole, then passed over. Four of them pass the budget
    // together, so the next fits only once this one's room has come back.
    ASSERT_TRUE(send_bytes(conns.back().get(), std::size_t(40) << 20, ' '));
    send(conns.back(), "\n");
    // What is left is the piece each connection waits to read into.
    ASSERT_TRUE(held_at_most(*relay, (i + 1) * 8192)) << "connection " << i << " still holds its line";
  }
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(json_of(reply(i, "{}")), Json(nullptr)) << "connection " << i;
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the resident size says nothing here";
#endif
  EXPECT_TRUE(memory_came_back(before)) << "with the connections open";
}

TEST_F(McpEndpoint, ALineThatIsNotUtf8EndsTheConnection) {
  base::Fd a = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, a));
  m_harness.call("mcp_ready");
  send(a, "{\"id\":1}\n\xff\xfe\n{\"id\":2}\n");
  // The connection closes once its thread has ended, after all it delivered.
  EXPECT_EQ(read_until_closed(a.get()), "");
  auto events = m_log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["line"], "{\"id\":1}");
}

TEST_F(McpEndpoint, BridgeLaunchNamesThisProgramAndTheEndpointFile) {
  auto exe = base::current_executable();
  ASSERT_TRUE(exe.has_value());
  const Json expected_main = {{"command", *exe},
                              {"args", {"--mcp", (m_data / "mcp-endpoint.json").string(), "--panel", "main"}}};
  EXPECT_EQ(json_of(m_harness.call("agent_mcp_bridge")), expected_main);
  auto win = m_harness.call("agent_mcp_bridge", Json::object(), {}, "win-3");
  ASSERT_TRUE(std::holds_alternative<Json>(win));
  EXPECT_EQ(std::get<Json>(win).dump(), R"({"command":")" + *exe + R"(","args":["--mcp",")" +
                                            (m_data / "mcp-endpoint.json").string() + R"(","--panel","win-3"]})");
}

// Agent tools are children of this process: none may inherit the listener or a connection.
TEST_F(McpEndpoint, AChildInheritsNoSocketOfTheEndpoint) {
  base::Fd a = hello(m_endpoint.token + "\n");
  ASSERT_TRUE(registered(0, a));
  std::set<std::string> sockets;  // descriptors of this process that are sockets
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) sockets.insert(e.path().filename());
  }
  ASSERT_GE(sockets.size(), 3u) << "listener, connection and its duplicate";

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"/bin/sh", "-c", "ls /proc/$$/fd", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  auto listing = base::read_to_end(out[0], 1 << 16);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(listing.has_value());
  std::istringstream fds(*listing);
  std::set<std::string> seen;
  for (std::string fd; fds >> fd;) seen.insert(fd);
  EXPECT_TRUE(seen.contains("0") && seen.contains("1") && seen.contains("2")) << *listing;
  for (const auto& fd : sockets) EXPECT_FALSE(seen.contains(fd)) << "socket " << fd << " was inherited: " << *listing;
}

// An application whose pages run events slowly: each event that a source counts in its backlog
// stays counted until the test lets it go, as the shell's pages keep theirs until they have run
// them.
class SlowPages final : public dispatch::HeadlessApp {
 public:
  void emit_with(std::string_view event, const Json& payload, shell::EmitOptions options) override {
    if (options.backlog) {
      const std::size_t size = payload.value("line", std::string()).size();
      options.backlog->add(size, nullptr);
      std::lock_guard lock(m_mutex);
      m_held.emplace_back(options.backlog, size);
    }
    HeadlessApp::emit_with(event, payload, std::move(options));
  }
  // The pages catch up.
  void run_all() {
    std::vector<std::pair<std::shared_ptr<shell::EventBacklog>, std::size_t>> held;
    {
      std::lock_guard lock(m_mutex);
      held.swap(m_held);
    }
    for (auto& [backlog, size] : held) backlog->give(size);
    run_pending();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::shared_ptr<shell::EventBacklog>, std::size_t>> m_held;
};

// A client that sends faster than the pages take its requests waits in its socket: the
// connection reads no further while its requests not yet run pass its share, and reads on, in
// order and without losing one, as the pages catch up.
TEST(McpEndpointFlow, AConnectionWaitsWhileThePagesAreBehind) {
  test_support::TempDir made{"lunso-mcp-flow"};
  auto* app = new SlowPages();  // the endpoint's threads keep it for the rest of the process
  dispatch::EventLog log(*app);
  InitParams params;
  params.app_data_dir = (fs::path(made.path()) / "data").string();
  ASSERT_TRUE(init(*app, std::move(params)).has_value());
  auto endpoint = read_endpoint(read_file(fs::path(made.path()) / "data" / std::string(kEndpointFileName)));
  ASSERT_TRUE(endpoint.has_value());
  mcp_ready(*app->state().get<Relay>(), app_emitter(*app));
  auto client = base::connect_loopback(endpoint->port, 2s);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(base::write_all(client->get(), endpoint->token + "\n").has_value());

  constexpr int kRequests = 24;
  const std::string pad(1 << 20, 'p');
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      const std::string line = R"({"id":)" + std::to_string(i) + R"(,"p":")" + pad + "\"}\n";
      if (!base::write_all(client->get(), line)) return;
    }
  });
  std::this_thread::sleep_for(1500ms);
  const std::size_t early = log.events().size();
  EXPECT_GE(early, 1u);
  EXPECT_LE(early, shell::kSourceShare / pad.size() + 2) << "the connection read on while the pages were behind";
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (log.events().size() < std::size_t(kRequests) && std::chrono::steady_clock::now() < end) {
    app->run_all();
    std::this_thread::sleep_for(5ms);
  }
  app->run_all();
  sender.join();
  auto events = log.events();
  ASSERT_EQ(events.size(), std::size_t(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(events[i].payload["line"].get<std::string>().starts_with(R"({"id":)" + std::to_string(i) + ","))
        << "request " << i;
  }
}

} // namespace
} // namespace lunso::mcp
