// The real program in bridge mode ("--mcp"), on pipes as an agent tool starts it: offline, against
// a test server that shows the exact bytes, and against the endpoint itself.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/net.h"
#include "desktop/mcp/stdio_bridge.h"
#include "desktop/mcp/mcp_commands.h"
#include "desktop/mcp/endpoint.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"
#include "support/other_user.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace lunso::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dispatch::Json;

using dispatch::json_of;

const std::string kProgram = std::string(LUNSO_BINARY_DIR) + "/lunso";
const std::string kToken = "00112233445566778899aabbccddeeff";

// Reads a pipe with a time limit.
class PipeReader {
 public:
  explicit PipeReader(int fd) : m_fd(fd) {}
  // The next line with its "\n"; nothing when the pipe ends or `limit` passes first.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t searched = 0;  // a long line is looked through once, not again after each read
    for (;;) {
      if (auto nl = m_buf.find('\n', searched); nl != std::string::npos) {
        std::string out = m_buf.substr(0, nl + 1);
        m_buf.erase(0, nl + 1);
        return out;
      }
      searched = m_buf.size();
      if (!fill(end)) return std::nullopt;
    }
  }
  // Everything until the pipe ends (or `limit` passes).
  std::string rest(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fill(end)) {
    }
    return std::exchange(m_buf, {});
  }

 private:
  bool fill(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(m_fd, buf, sizeof buf);
    if (n <= 0) return false;
    m_buf.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int m_fd;
  std::string m_buf;
};

// The exit code, or -1 while the process still runs after `limit`.
int status_within(pid_t pid, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return base::exit_code(status);
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

struct TestServer;

class BridgeProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_made.path().empty()); }
  void TearDown() override {
    if (m_child.pid > 0 && ::kill(m_child.pid, 0) == 0) {
      ::kill(m_child.pid, SIGKILL);
      ::waitpid(m_child.pid, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& args) {
    base::ChildSpec cmd;
    cmd.program = kProgram;
    cmd.argv = {kProgram};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.in = base::Stdio::Pipe;
    cmd.out = base::Stdio::Pipe;
    cmd.err = base::Stdio::Pipe;
    auto child = base::spawn(cmd);
    ASSERT_TRUE(child.has_value()) << child.error();
    m_child = std::move(*child);
    m_out = std::make_unique<PipeReader>(m_child.out.get());
  }
  void write_in(const std::string& bytes) { EXPECT_TRUE(base::write_all(m_child.in.get(), bytes).has_value()); }
  void close_in() { m_child.in.reset(); }
  // The status at the end; standard error must have stayed empty.
  int finish(std::chrono::milliseconds limit = 10s) {
    const int status = status_within(m_child.pid, limit);
    if (status >= 0) m_child.pid = -1;
    EXPECT_EQ(PipeReader(m_child.err.get()).rest(1s), "");
    return status;
  }

  std::string file(const std::string& name, const std::string& text) {
    std::ofstream(m_root / name, std::ios::binary) << text;
    return (m_root / name).string();
  }

  // Starts the bridge on the endpoint file of `server` (connected) or without one (offline); the
  // server's end of the connection when connected.
  base::Fd start_on(TestServer& server, bool connected);

  test_support::TempDir m_made{"lunso-bridge"};
  fs::path m_root = m_made.path();
  base::Child m_child;
  std::unique_ptr<PipeReader> m_out;
};

// A test server in place of the endpoint: one connection, whose bytes the test reads.
struct TestServer {
  TestServer() {
    auto l = base::listen_loopback(0);
    EXPECT_TRUE(l.has_value());
    if (l) listener = std::move(*l);
  }
  std::string endpoint_json() const { return endpoint_text(Endpoint{listener.port, kToken}); }
  base::Fd accept() {
    auto fd = base::accept_connection(listener.fd.get(), 10s);
    EXPECT_TRUE(fd.has_value());
    if (fd) (void)base::set_receive_timeout(fd->get(), 10s);
    return fd ? std::move(*fd) : base::Fd();
  }
  base::Listener listener;
};

base::Fd BridgeProgram::start_on(TestServer& server, bool connected) {
  std::vector<std::string> args = {"--mcp"};
  if (connected) args.push_back(file("endpoint.json", server.endpoint_json()));
  start(args);
  return connected ? server.accept() : base::Fd();
}

// A port on which nothing listens (unless another program takes it meanwhile).
std::uint16_t unused_port() {
  auto l = base::listen_loopback(0);
  EXPECT_TRUE(l.has_value());
  return l ? l->port : 0;
}

TEST_F(BridgeProgram, OfflineAnswersRequestsExactlyWhateverKeepsItFromTheApp) {
  const std::string none_listening = endpoint_text(Endpoint{unused_port(), kToken});
  const std::vector<std::vector<std::string>> starts = {
      {"--mcp"},
      {"--mcp", (m_root / "missing.json").string(), "--panel", "main"},
      {"--mcp", file("none.json", none_listening), "--panel", "main"},
      {"--mcp", file("trailing.json", none_listening + "x")},
      {"--mcp", file("nokey.json", R"({"port":1})")},
      {"--mcp", file("range.json", R"({"port":70000,"token":"t"})")},
      {"--mcp", file("string.json", R"({"port":"1","token":"t"})")},
      {"--mcp", m_root.string()},
  };
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "[1]\n"
      "\n"
      "{\"id\":null}\r\n"
      "not json\n"
      "{\"id\":\"a-1\"}";
  const std::string prefix = R"({"error":{"code":-32000,"message":"Lunso is not running. Open the Lunso app on this )"
                             R"(computer and try again."},"id":)";
  const std::string expected =
      prefix + "7,\"jsonrpc\":\"2.0\"}\n" + prefix + "null,\"jsonrpc\":\"2.0\"}\n" + prefix + "\"a-1\",\"jsonrpc\":\"2.0\"}\n";
  for (const auto& args : starts) {
    start(args);
    write_in(input);
    close_in();
    EXPECT_EQ(m_out->rest(), expected) << args.back();
    EXPECT_EQ(finish(), 0) << args.back();
  }
}

// The endpoint path may name anything: what is not a small regular file sends the bridge offline
// at once, without waiting on it or reading it whole.
TEST_F(BridgeProgram, AnEndpointPathThatIsNoSmallFileGoesOffline) {
  ASSERT_EQ(::mkfifo((m_root / "fifo").c_str(), 0600), 0);
  TestServer server;  // listening, so that only the file's size keeps the bridge from it
  const std::string padded = file("padded.json", server.endpoint_json() + std::string(4096, ' '));
  const std::vector<std::string> paths = {"/dev/zero", (m_root / "fifo").string(), padded};
  for (const auto& path : paths) {
    start({"--mcp", path, "--panel", "main"});
    write_in("{\"id\":1}\n");
    close_in();
    EXPECT_EQ(m_out->rest(), *error_reply("{\"id\":1}", kNotRunning) + "\n") << path;
    EXPECT_EQ(finish(), 0) << path;
  }
}

// A process of another user that took the port of a stale endpoint file is never sent the token
// nor a request: the bridge answers offline.
TEST_F(BridgeProgram, AListenerOfAnotherUserNeverGetsTheToken) {
  if (!testing::can_switch_user()) GTEST_SKIP() << testing::kNeedsRoot;
  testing::AsOtherUser impostor([](int report) {
    auto listener = base::listen_loopback(0);
    if (!listener) return;
    (void)base::write_all(report, std::string(reinterpret_cast<const char*>(&listener->port), 2));
    auto conn = base::accept_connection(listener->fd.get(), base::Millis(10000));
    if (!conn) return;
    (void)base::set_receive_timeout(conn->get(), base::Millis(5000));
    auto got = base::read_to_end(conn->get(), 1 << 20);
    (void)base::write_all(report, "received:" + (got ? *got : std::string("<failed>")));
  });
  const std::string port_bytes = impostor.read(2);
  ASSERT_EQ(port_bytes.size(), 2u);
  std::uint16_t port = 0;
  std::memcpy(&port, port_bytes.data(), 2);

  start({"--mcp", file("stale.json", endpoint_text(Endpoint{port, kToken})), "--panel", "main"});
  write_in("{\"id\":1}\n");
  close_in();
  EXPECT_EQ(m_out->rest(), *error_reply("{\"id\":1}", kNotRunning) + "\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(impostor.rest(), "received:");
}

TEST_F(BridgeProgram, OfflineStopsReadingAtALineThatIsNotUtf8) {
  start({"--mcp"});
  write_in("{\"id\":1}\n\xff\n{\"id\":2}\n");
  close_in();
  EXPECT_EQ(m_out->rest(), *error_reply("{\"id\":1}", kNotRunning) + "\n");
  EXPECT_EQ(finish(), 0);
}

TEST_F(BridgeProgram, SendsTheHandshakeTheArgumentsAskFor) {
  struct Case {
    std::vector<std::string> tail;
    std::string handshake;
  };
  const std::vector<Case> cases = {
      {{"--panel", "main"}, kToken + " panel main\n"},
      {{"--panel", "win-4", "extra"}, kToken + " panel win-4\n"},
      {{"--panel"}, kToken + " panel\n"},
      {{"other", "main"}, kToken + "\n"},
      {{}, kToken + "\n"},
  };
  for (const auto& c : cases) {
    TestServer server;
    std::vector<std::string> args = {"--mcp", file("endpoint.json", server.endpoint_json())};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    start(args);
    base::Fd conn = server.accept();
    write_in("{\"id\":1}\r\n\n");
    close_in();
    base::BufferedReader reader(conn.get());
    auto first = reader.read_line(1024);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first + "\n", c.handshake);
    // Lines go on whole, blank ones too, without their "\r"; the end of input ends the bridge.
    EXPECT_EQ(reader.read_line(1024), std::string("{\"id\":1}"));
    EXPECT_EQ(reader.read_line(1024), std::string(""));
    EXPECT_EQ(finish(), 0);
    EXPECT_FALSE(reader.read_line(1024).has_value()) << "the connection ends with the bridge";
  }
}

TEST_F(BridgeProgram, CarriesLongLinesAndEndsWhenTheAppCloses) {
  TestServer server;
  start({"--mcp", file("endpoint.json", server.endpoint_json()), "--panel", "main"});
  base::Fd conn = server.accept();
  const std::string request = "{\"id\":1,\"params\":\"" + std::string(100 * 1024, 'q') + "\"}";
  const std::string answer = "{\"id\":1,\"result\":\"" + std::string(100 * 1024, 'a') + "\"}";
  write_in(request + "\n");
  base::BufferedReader reader(conn.get());
  EXPECT_EQ(reader.read_line(1024), kToken + " panel main");
  EXPECT_EQ(reader.read_line(1 << 20), request);
  ASSERT_TRUE(base::write_all(conn.get(), answer + "\n").has_value());
  EXPECT_EQ(m_out->line(), answer + "\n");
  conn.reset();
  // Standard input stays open: the app's end alone ends the bridge, after the last line.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(m_out->rest(), "");
}

// At the end of the connection a torn last line is never passed on as a line: the requests left
// unanswered (the torn answer's among them) get the offline answer, in their order.
TEST_F(BridgeProgram, ATornAnswerIsNeverPassedOn) {
  TestServer server;
  start({"--mcp", file("endpoint.json", server.endpoint_json()), "--panel", "main"});
  base::Fd conn = server.accept();
  write_in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
           "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n"
           "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"tools/list\"}\n"
           "{\"jsonrpc\":\"2.0\",\"id\":{ \"n\" : 3 },\"method\":\"tools/list\"}\n");
  base::BufferedReader reader(conn.get());
  EXPECT_EQ(reader.read_line(1024), kToken + " panel main");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reader.read_line(1024).has_value());
  const std::string answer_b = R"({"jsonrpc":"2.0","id":"b","result":{}})";
  ASSERT_TRUE(base::write_all(conn.get(), answer_b + "\n" + R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"na)").has_value());
  EXPECT_EQ(m_out->line(), answer_b + "\n");
  conn.reset();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(m_out->rest(), *error_reply(R"({"id":1})", kNotRunning) + "\n" +
                               *error_reply(R"({"id":{"n":3}})", kNotRunning) + "\n");
}

// An answer line is held up to a bound, as request lines are: one beyond it (a listener on a stale
// port may send anything, without end) is replaced by an error answer to its request, and what
// follows it is passed on as ever.
TEST_F(BridgeProgram, AnAnswerBeyondTheBoundIsNotHeld) {
  TestServer server;
  start({"--mcp", file("endpoint.json", server.endpoint_json())});
  base::Fd conn = server.accept();
  write_in("{\"id\":7}\n{\"id\":8}\n");
  const std::string head = R"({"jsonrpc":"2.0","id":7,"result":{"text":")";
  std::thread endpoint([&] {
    (void)base::write_all(conn.get(), head);
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 300; ++i) {
      if (!base::write_all(conn.get(), piece)) return;
    }
    (void)base::write_all(conn.get(), "\"}}\n{\"id\":8,\"result\":{}}\n");
  });
  const std::optional<std::string> first = m_out->line(60s);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with(R"({"error":{"code":-32000,"message":)")) << first->substr(0, 200);
  EXPECT_NE(first->find(R"("id":7,)"), std::string::npos) << first->substr(0, 200);
  EXPECT_LT(first->size(), 1024u);
  EXPECT_EQ(m_out->line(60s), "{\"id\":8,\"result\":{}}\n");
  endpoint.join();
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(test_support::memory_bytes("VmHWM", m_child.pid), std::size_t(200) << 20);
#endif
  close_in();
  EXPECT_EQ(finish(), 0);
}

// A request line near the bound whose id is nearly all of it: the bridge holds the line and the
// id's one copy in its offline answer, not copies of copies.
TEST_F(BridgeProgram, ALongIdIsHeldOnce) {
  const std::string id = "\"" + std::string((std::size_t(63) << 20), 'i') + "\"";
  const std::string line = "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"x\":\"" +
                           std::string((std::size_t(1) << 20) - 200, 'p') + "\"},\"id\":" + id + "}";
  ASSERT_LT(line.size() + 1, kLineMax);
  for (const bool connected : {false, true}) {
    TestServer server;
    base::Fd conn = start_on(server, connected);
    // Waited for on every way out of this block.
    auto writer = std::async(std::launch::async, [&] { write_in(line + "\n"); });
    if (connected) {
      (void)base::set_receive_timeout(conn.get(), 60s);
      base::BufferedReader reader(conn.get());
      EXPECT_EQ(reader.read_line(1024), kToken);
      auto got = reader.read_line(kLineMax);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), line.size());
      // The connection ends unanswered: the request gets its offline answer.
      conn.reset();
    }
    const std::optional<std::string> answer = m_out->line(60s);
    writer.get();
    ASSERT_TRUE(answer.has_value()) << connected;
    EXPECT_EQ(answer->size(), error_reply(R"({"id":0})", kNotRunning)->size() - 1 + id.size() + 1) << connected;
    EXPECT_NE(answer->find(R"(,"id":"iiii)"), std::string::npos) << connected;
#if !defined(__SANITIZE_ADDRESS__)
    const std::size_t peak = test_support::memory_bytes("VmHWM", m_child.pid);
    std::printf("%s: a request line of %zu bytes, its id %zu: the bridge's peak %.1f MiB\n",
                connected ? "connected" : "offline", line.size(), id.size(), double(peak) / (1 << 20));
    EXPECT_LT(peak, std::size_t(180) << 20) << connected;
#endif
    close_in();
    EXPECT_EQ(finish(), 0) << connected;
  }
}

TEST_F(BridgeProgram, EndsWithStatusZeroWhenStandardOutputIsClosed) {
  TestServer server;
  start({"--mcp", file("endpoint.json", server.endpoint_json())});
  base::Fd conn = server.accept();
  m_out.reset();
  m_child.out.reset();
  ASSERT_TRUE(base::write_all(conn.get(), "{\"id\":1}\n").has_value());
  EXPECT_EQ(finish(), 0) << "not killed by SIGPIPE";
}

// A handshake the endpoint refuses leaves the agent with answers, not with a server that is gone.
TEST_F(BridgeProgram, AnEndpointRefusalIsAnsweredOffline) {
  dispatch::Harness harness([](dispatch::Dispatcher& d) {
    register_commands(d);
  });
  dispatch::EventLog log(harness.app());
  InitParams params;
  params.app_data_dir = (m_root / "data").string();
  ASSERT_TRUE(init(harness.app(), std::move(params)).has_value());
  const std::string endpoint = (m_root / "data" / "mcp-endpoint.json").string();

  start({"--mcp", endpoint, "--panel", "web-1"});
  write_in("{\"id\":1}\n");
  EXPECT_EQ(m_out->line(), *error_reply("{\"id\":1}", kNotRunning) + "\n");
  close_in();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(m_out->rest(), "");
  EXPECT_TRUE(log.events().empty());
}

// An endpoint that accepts and closes every connection at once, as one whose waiting places are
// all taken does.
struct Closer {
  Closer() {
    auto l = base::listen_loopback(0);
    EXPECT_TRUE(l.has_value());
    if (l) listener = std::move(*l);
    thread = std::thread([this] {
      while (!stop) (void)base::accept_connection(listener.fd.get(), 50ms);
    });
  }
  ~Closer() {
    stop = true;
    thread.join();
  }
  base::Listener listener;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// While the endpoint cannot be reached, every request read gets the offline answer (a
// notification nothing), and each next request tries again: an application that comes back is
// reached by the same bridge.
TEST_F(BridgeProgram, AnUnreachableEndpointIsAnsweredOfflineAndTriedAgain) {
  Closer closer;
  struct Case {
    std::string name;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {{"refused", unused_port()}, {"closed at once", closer.listener.port}};
  const auto offline = [](const std::string& id) {
    return *error_reply("{\"id\":" + id + "}", kNotRunning) + "\n";
  };
  for (const auto& c : cases) {
    const std::string endpoint = file("endpoint.json", endpoint_text(Endpoint{c.port, kToken}));
    start({"--mcp", endpoint, "--panel", "main"});
    write_in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
             "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n{\"id\":\"two\"}\n");
    EXPECT_EQ(m_out->line(), offline("1")) << c.name;
    EXPECT_EQ(m_out->line(), offline("\"two\"")) << c.name;

    TestServer server;
    file("endpoint.json", server.endpoint_json());
    write_in("{\"id\":3}\n");
    base::Fd conn = server.accept();
    base::BufferedReader reader(conn.get());
    EXPECT_EQ(reader.read_line(1024), kToken + " panel main") << c.name;
    EXPECT_EQ(reader.read_line(1024), std::string("{\"id\":3}")) << c.name;
    ASSERT_TRUE(base::write_all(conn.get(), "{\"id\":3,\"result\":{}}\n").has_value());
    EXPECT_EQ(m_out->line(), "{\"id\":3,\"result\":{}}\n") << c.name;
    close_in();
    EXPECT_EQ(finish(), 0) << c.name;
    EXPECT_EQ(m_out->rest(), "") << c.name;
  }
}

// A stale endpoint file may name a port whose listener never takes a connection (its queue is full,
// so the system drops the connect's packets and tries again for minutes): the bridge gives the
// connect a few seconds, answers offline, and does not wait on that endpoint again.
TEST_F(BridgeProgram, AConnectThatIsNeverTakenIsGivenUp) {
  auto l = base::listen_loopback(0, 0);
  ASSERT_TRUE(l.has_value());
  // Fill the queue: connects until one does not complete.
  std::vector<base::Fd> queued;
  for (int i = 0; i < 64; ++i) {
    auto c = base::connect_loopback(l->port, 300ms);
    if (!c) break;
    queued.push_back(std::move(*c));
  }
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";
  start({"--mcp", file("endpoint.json", endpoint_text(Endpoint{l->port, kToken})), "--panel", "main"});
  const auto offline = [](const std::string& id) {
    return *error_reply("{\"id\":" + id + "}", kNotRunning) + "\n";
  };
  auto t = std::chrono::steady_clock::now();
  write_in("{\"id\":1}\n");
  EXPECT_EQ(m_out->line(20s), offline("1"));
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  EXPECT_LT(first, 9.0);
  EXPECT_GT(first, 4.0) << "the connect was given its time";
  t = std::chrono::steady_clock::now();
  write_in("{\"id\":2}\n");
  EXPECT_EQ(m_out->line(20s), offline("2"));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 1.0) << "waited again";
  close_in();
  EXPECT_EQ(finish(), 0);
}

// An agent sends a notification and a request together (the standard handshake does, and so do
// several tool calls at once): neither end holds the second message back until the first is
// acknowledged, which on loopback waits up to 40 ms for the peer's delayed acknowledgement.
TEST_F(BridgeProgram, MessagesSentTogetherAreNotHeldBack) {
  dispatch::Harness harness([](dispatch::Dispatcher& d) { register_commands(d); });
  InitParams params;
  params.app_data_dir = (m_root / "data").string();
  ASSERT_TRUE(init(harness.app(), std::move(params)).has_value());
  auto relay = harness.app().state().get<Relay>();
  ASSERT_TRUE(relay);
  // The interface answers every request at once, on the event's own thread.
  harness.app().add_event_sink([relay](const dispatch::EventView& event) {
    if (event.name != kRequestEvent) return;
    const std::string line = event.payload.at("line").get<std::string>();
    const auto id = request_id(line);
    if (!id) return;
    if (auto side = relay->find_conn(event.payload.at("conn").get<std::uint64_t>())) {
      (void)write_line(*side, R"({"jsonrpc":"2.0","id":)" + std::string(*id) + R"(,"result":{}})");
    }
  });
  EXPECT_EQ(json_of(harness.call("mcp_ready")), Json(nullptr));
  start({"--mcp", (m_root / "data" / "mcp-endpoint.json").string(), "--panel", "main"});
  const auto answer = [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})" "\n"; };
  // Connected, and the handshake taken.
  write_in("{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\"}\n");
  ASSERT_EQ(m_out->line(), answer(0));

  std::vector<double> rounds;
  for (int i = 1; i <= 10; ++i) {
    const int id = 2 * i;
    const auto t = std::chrono::steady_clock::now();
    // A notification, then two requests, in one write.
    write_in("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
             "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/list\"}\n"
             "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id + 1) + ",\"method\":\"tools/list\"}\n");
    EXPECT_EQ(m_out->line(), answer(id));
    EXPECT_EQ(m_out->line(), answer(id + 1));
    rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(rounds.begin(), rounds.end());
  std::printf("a notification and two requests sent together: median %.2f ms, worst %.2f ms\n", rounds[rounds.size() / 2],
              rounds.back());
  EXPECT_LT(rounds[rounds.size() / 2], 20.0);
  close_in();
  EXPECT_EQ(finish(), 0);
}

// A request line beyond the endpoint's bound is neither held nor passed on: it gets an error
// answer with the id it began with, and the next line is carried as ever.
TEST_F(BridgeProgram, ALineBeyondTheBoundIsAnsweredNotHeld) {
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"text\":\"";
  const std::string too_long = error_reply_to_part(head, kTooLong) + "\n";
  ASSERT_NE(too_long.find("\"id\":5,"), std::string::npos) << too_long;
  for (const bool connected : {false, true}) {
    TestServer server;
    base::Fd conn = start_on(server, connected);

    write_in(head);
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 300; ++i) write_in(piece);
    write_in("\"}}\n{\"id\":6}\n");
    EXPECT_EQ(m_out->line(), too_long) << connected;
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(test_support::memory_bytes("VmHWM", m_child.pid), std::size_t(200) << 20) << connected;
#endif
    if (connected) {
      base::BufferedReader reader(conn.get());
      EXPECT_EQ(reader.read_line(1024), kToken);
      EXPECT_EQ(reader.read_line(1024), std::string("{\"id\":6}")) << "the long line never went on";
    } else {
      EXPECT_EQ(m_out->line(), *error_reply("{\"id\":6}", kNotRunning) + "\n");
    }
    close_in();
    EXPECT_EQ(finish(), 0) << connected;
  }
}

// The whole road: agent tool -> bridge -> endpoint -> "mcp-request" -> "mcp_reply" -> bridge ->
// agent tool.
TEST_F(BridgeProgram, ReachesTheInterfaceThroughTheEndpoint) {
  dispatch::Harness harness([](dispatch::Dispatcher& d) {
    register_commands(d);
  });
  InitParams params;
  params.app_data_dir = (m_root / "data").string();
  dispatch::EventLog log(harness.app());
  ASSERT_TRUE(init(harness.app(), std::move(params)).has_value());
  EXPECT_EQ(json_of(harness.call("mcp_ready")), Json(nullptr));
  auto launch = harness.call("agent_mcp_bridge");
  ASSERT_TRUE(std::holds_alternative<Json>(launch));
  auto args = std::get<Json>(launch)["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 4u);

  start(args);
  for (int id = 1; id <= 3; ++id) {
    const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/list\"}";
    write_in(request + "\n");
    ASSERT_TRUE(harness.app().run_until([&] { return log.events().size() == std::size_t(id); }, 10s));
    const Json event = log.events().back().payload;
    EXPECT_EQ(event.dump(), R"({"conn":0,"line":)" + Json(request).dump() + R"(,"panel":true,"window":"main"})");
    const std::string answer = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{}}";
    EXPECT_EQ(json_of(harness.call("mcp_reply", Json{{"conn", 0}, {"line", answer + "  \n"}})), Json(nullptr));
    EXPECT_EQ(m_out->line(), answer + "\n");
  }
  // Input closed right after a request: the bridge ends without waiting for its answer.
  write_in("{\"id\":9}\n");
  close_in();
  EXPECT_EQ(finish(), 0);
}

} // namespace
} // namespace lunso::mcp
