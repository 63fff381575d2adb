/*
 * Checks the HTTP client that talks to a local opencode server, the chunk decoder, the choice
 * between the two interfaces, and the start and end of the server process. The request tests use
 * OneReply, a thread that takes one connection and sends back exact bytes, so that broken, slow
 * and unfinished replies can be produced. The serve tests run a fake opencode tool instead, which
 * records how it was started and which requests reached it. Timing is part of many results: lower
 * bounds show that a limit was really waited for, upper bounds that nothing held the call longer.
 */
#include "desktop/agent/opencode.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/net.h"
#include "desktop/agent/opencode_test_support.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenCode;
using testing::FakeTools;

// What the server of OneReply does once it has answered.
enum class After { Close, Hold };

// A server for one connection that records the request it got and answers `reply` raw: all at
// once, or a byte at a time `pace` apart until the client goes away. With After::Hold it keeps
// the connection open until the client closes it.
class OneReply {
 public:
  // The port is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. The thread reads the whole request before it answers and closes the
  // connection when it ends.
  explicit OneReply(std::string reply, std::chrono::milliseconds pace = 0ms, After after = After::Close) {
    auto listener = base::listen_loopback(0);
    EXPECT_TRUE(listener.has_value());
    m_port = listener->port;
    m_thread = std::thread([this, pace, after, fd = std::move(listener->fd), reply = std::move(reply)]() mutable {
      // The limit lets the thread end, and with it the join in the destructor, also when no client
      // ever connects.
      auto conn = base::accept_connection(fd.get(), 5000ms);
      if (!conn) return;
      base::BufferedReader reader(conn->get());
      auto head = reader.read_head(1 << 20);
      if (!head) return;
      m_request = *head;
      // The client has to send this header in this spelling, also without a body; 16 is the length
      // of "Content-Length: ". The number ends at the carriage return, where stoul stops.
      auto at = head->find("Content-Length: ");
      std::size_t length = std::stoul(head->substr(at + 16));
      if (auto body = reader.read_exact(length)) m_request += *body;
      if (pace == 0ms) {
        (void)base::write_all(conn->get(), reply);
        // Returns when the client closes, or after ten seconds, so a client that waits for the
        // close is seen as slow and does not hang the test.
        if (after == After::Hold) (void)base::read_to_end_by(conn->get(), 1 << 20, std::chrono::steady_clock::now() + 10s);
        return;
      }
      for (char byte : reply) {
        // Writing fails once the client has gone, which ends the thread early instead of sending
        // the rest at its pace.
        if (!base::write_all(conn->get(), std::string_view(&byte, 1))) return;
        std::this_thread::sleep_for(pace);
      }
    });
  }
  ~OneReply() { m_thread.join(); }
  std::uint16_t port() const { return m_port; }
  // The thread writes m_request, so it is joined before the text is read. An empty thread takes
  // its place because the destructor joins again, and joining a thread that is already joined
  // throws.
  std::string request() {
    m_thread.join();
    m_thread = std::thread([] {});
    return m_request;
  }

 private:
  std::uint16_t m_port = 0;
  std::string m_request;
  std::thread m_thread;
};

TEST(OpenCodeRequest, SendsTheFixedBytesForEveryMethod) {
  {
    // Neither a length nor chunks: this reply ends when the server closes the connection.
    OneReply server("HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(opencode_request(server.port(), "pw", "GET", "/api/info", ""));
    // A request without a body still carries its type and a length of 0.
    EXPECT_EQ(server.request(), "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nAuthorization: Basic b3BlbmNvZGU6cHc=\r\n"
                                    "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  {
    OneReply server("HTTP/1.1 200 OK\r\n\r\n");
    // The body has 17 characters but 18 bytes, as é takes two in UTF-8; the length below counts
    // bytes.
    ASSERT_TRUE(opencode_request(server.port(), "pw", "POST", "/session/ses_a/fork", "{\"messageID\":\"é\"}"));
    EXPECT_EQ(server.request(), "POST /session/ses_a/fork HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.port()) +
                                    "\r\nAuthorization: Basic b3BlbmNvZGU6cHc=\r\n"
                                    "Content-Type: application/json\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
                                    "{\"messageID\":\"é\"}");
  }
}

// Header names are matched without regard to case and the first of two equal ones wins, so
// text/plain followed by application/json is not JSON. A space before the colon makes it another
// header, and the chunks then come through as plain text. The status has to be a number that fits
// 16 bits, which 70000 does not.
TEST(OpenCodeRequest, ReadsRepliesOrNamesWhatIsWrong) {
  struct Case {
    // A length shorter than what arrived cuts the body, 2 of "abcdef" giving "ab"; a longer or
    // unreadable one leaves all that came before the close. Chunked encoding wins over a length.
    // UTF-8 is checked after the chunks are joined, so C3 and A9 may come in two chunks, while C3
    // alone is an error.
    std::string reply;
    std::string outcome;  // "status json body" or the error
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}", "200 1 {\"a\":1}"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "204 0 "},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n{}", "200 0 {}"},
      {"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Type: application/json\r\n\r\n{}", "200 0 {}"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", "200 0 ab"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcdef", "200 0 abcdef"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabcdef", "200 0 abcdef"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "bad response"},
      {"HTTP/1.1 abc\r\n\r\n", "bad status"},
      {"HTTP/1.1 70000 X\r\n\r\n", "bad status"},
      {"HTTP/1.1\r\n\r\n", "bad status"},
      {"HTTP/1.1 200 OK\r\n\r\n\xff", "stream did not contain valid UTF-8"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200 0 abc"},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n+5;ext=1\r\nhello\r\n0\r\n", "200 0 hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc", "200 0 3\r\nabc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n0\r\n\r\n", "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", "short chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", "bad chunk end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nx\xC3\r\n1\r\n\xA9\r\n0\r\n\r\n", "200 0 x\xC3\xA9"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\r\n0\r\n\r\n", "stream did not contain valid UTF-8"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200 0 abc"},
  };
  for (const auto& c : cases) {
    OneReply server(c.reply);
    auto reply = opencode_request(server.port(), "pw", "GET", "/x", "");
    // The JSON flag prints as 1 or 0.
    std::string got = reply ? std::to_string(reply->status) + " " + std::to_string(reply->json) + " " + reply->body
                            : reply.error();
    EXPECT_EQ(got, c.outcome) << c.reply;
  }
}

// A server that answers a byte at a time, each well within any limit on one read, is given up
// when the request's one deadline passes; a reply past the bound is refused, one of the bound
// is taken.
TEST(OpenCodeRequest, OneDeadlineForAllOfItAndABoundOnTheReply) {
  OpenCodeLimits limits;
  limits.request = 1000ms;
  {
    // The head is 19 bytes, so with the 200 that follow the reply would take about 11 seconds at
    // 50 ms a byte. No single gap comes near the limit of one second; only a deadline for the
    // whole request ends it in time.
    OneReply server("HTTP/1.1 200 OK\r\n\r\n" + std::string(200, 'x'), 50ms);
    const auto start = std::chrono::steady_clock::now();
    auto reply = opencode_request(server.port(), "pw", "GET", "/x", "", limits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    // The system's text for EAGAIN, which a socket read gives on Linux when its time limit runs
    // out.
    EXPECT_EQ(reply.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 3s);
  }
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The bound covers the head as well as the body, hence the subtraction of the head's size in
  // both cases below.
  const std::size_t bound = OpenCodeLimits{}.reply_bytes;
  {
    // One byte more than the bound in all.
    OneReply server(head + std::string(bound - head.size() + 1, 'a'));
    auto reply = opencode_request(server.port(), "pw", "GET", "/x", "");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "reply too large");
  }
  {
    // Exactly the bound in all, the largest reply that is taken.
    OneReply server(head + std::string(bound - head.size(), 'a'));
    auto reply = opencode_request(server.port(), "pw", "GET", "/x", "");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body.size(), bound - head.size());
  }
}

// A reply ends where HTTP says it does, also when the server keeps the connection open after
// it: at its length, after its last chunk and trailer, at the head of a 204.
TEST(OpenCodeRequest, AReplyEndsWhereItsHeadSaysEvenOnAConnectionLeftOpen) {
  // The length of 10 in the first case counts é as two bytes. The chunked cases end only after the
  // empty line behind the last chunk, with or without a trailer line before it.
  struct Case {
    std::string reply;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xC3\xA9\"}"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\r\n1;x=y\r\n\xA9\r\n0\r\n\r\n", "\xC3\xA9"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc"},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    OneReply server(c.reply, 0ms, After::Hold);
    const auto start = std::chrono::steady_clock::now();
    auto reply = opencode_request(server.port(), "pw", "GET", "/x", "");
    // The server holds the connection for up to ten seconds, so a client that read on to the close
    // would miss this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(OpenCodeRequest, ConnectFailuresAreTheSystemsText) {
  auto listener = base::listen_loopback(0);
  ASSERT_TRUE(listener);
  std::uint16_t port = listener->port;
  // Closing the listener leaves a port number on which nothing listens any more.
  listener->fd.reset();
  auto reply = opencode_request(port, "pw", "GET", "/x", "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Connection refused (os error 111)");
}

// A listener whose queue is full and never accepted: the handshake never completes.
TEST(OpenCodeRequest, ConnectPastTwoSecondsTimesOut) {
  auto listener = base::listen_loopback(0, 0);
  ASSERT_TRUE(listener);
  // Keeps the connections that got through open, so that they go on filling the queue during the
  // request.
  std::vector<base::Fd> queued;
  // More attempts than a queue of length 0 has room for; those that find it full give up after 300
  // ms.
  for (int i = 0; i < 4; ++i) {
    if (auto fd = base::connect_loopback(listener->port, 300ms)) queued.push_back(std::move(*fd));
  }
  auto start = std::chrono::steady_clock::now();
  auto reply = opencode_request(listener->port, "pw", "GET", "/x", "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "connection timed out");
  // Close to the whole two seconds must have passed, which rules out an early refusal.
  EXPECT_GT(took, 1900ms);
  EXPECT_LT(took, 3s);
}

// A port taken by another local user: the password never reaches it.
TEST(OpenCodeRequest, SendsNothingToAPortOfAnotherUser) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to listen as another user";
  // The child sends its port through the first pipe and, at the end, the number of bytes it
  // received through the second.
  int ports[2], counts[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(counts), 0);
  pid_t pid = ::fork();
  // The child leaves only through _exit, so it never runs the rest of this test or the test
  // program's own cleanup.
  if (pid == 0) {
    // The group has to change first: once the user id is no longer root's, the process may not
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    auto listener = base::listen_loopback(0);
    if (!listener) ::_exit(1);
    (void)!::write(ports[1], &listener->port, sizeof listener->port);
    auto conn = base::accept_connection(listener->fd.get(), 5000ms);
    // Stays 0 when no connection comes, which is as good a result as one that is closed without
    // data.
    std::size_t got = 0;
    if (conn) {
      (void)base::set_receive_timeout(conn->get(), 1000ms);
      if (auto bytes = base::read_to_end(conn->get(), 1 << 20)) got = bytes->size();
    }
    (void)!::write(counts[1], &got, sizeof got);
    ::_exit(0);
  }
  std::uint16_t port = 0;
  // Blocks until the child is listening, so the request cannot come too early.
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  auto reply = opencode_request(port, "secret", "GET", "/api/info", "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "port owned by another user");
  // Starts at a value other than the expected one, so that the 0 has to come from the child.
  std::size_t received = 99;
  ASSERT_EQ(::read(counts[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0u);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ports[0], ports[1], counts[0], counts[1]}) ::close(fd);
}

// Sizes are hexadecimal, may have white space and a plus sign around them, and count bytes: a size
// of 1 before é ends inside the character and gives "bad chunk end". 10000000000000000 needs 65
// bits and is a bad size, while ffffffffffffffff still fits 64 and is only found to be longer than
// the text. Adding that size to a position would wrap around. The last chunk needs its line end
// but no empty line after it.
TEST(Dechunk, DecodesOrNamesTheFault) {
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"0\r\n", ""},
      {"0", "bad chunk"},
      {"", "bad chunk"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"A\r\n0123456789\r\n0\r\n", "0123456789"}, {"3\r\nabc\r\n0", "bad chunk"},
      {"a;name=v\r\n0123456789\r\n0\r\n", "0123456789"},
      {" +3 \r\nabc\r\n0\r\n", "abc"},
      {"+\r\n", "bad chunk size"},
      {"-\r\n", "bad chunk size"},
      {"-3\r\nabc\r\n0\r\n", "bad chunk size"},
      {";\r\n", "bad chunk size"},
      {"3x\r\nabc\r\n0\r\n", "bad chunk size"},
      {"10000000000000000\r\n", "bad chunk size"},
      {"ffffffffffffffff\r\nabc", "short chunk"},
      {"1\r\n\xc3\xa9\r\n0\r\n", "bad chunk end"},
      {"1\r\n\xc3\r\n1\r\n\xa9\r\n0\r\n", "\xc3\xa9"},
      {"2\r\n\xc3\xa9\r\n0\r\n", "\xc3\xa9"},
      {"3\r\nabc", "bad chunk end"},
      {"3\r\nabc\n0\r\n", "bad chunk end"},
  };
  for (const auto& c : cases) {
    auto out = dechunk(c.text);
    EXPECT_EQ(out ? *out : out.error(), c.outcome) << c.text;
  }
}

// The flag is given apart from the body, so a case can pair a JSON type with text that is not
// JSON, or the reverse.
OpenCodeReply json_reply(std::uint16_t status, bool json, std::string body) { return {status, json, std::move(body)}; }

// The info probe settles it as Prefixed only with status 200, a JSON type and a version that is a
// string; the number 2 is not enough. Otherwise the auth probe decides: status 200, a JSON type
// and a body that parses mean Plain, even for an empty list. Anything else, such as a 201, is
// Unknown.
TEST(ApiFrom, TellsTheInterfaceFromTheTwoProbes) {
  using R = std::expected<OpenCodeReply, std::string>;
  const R fail = std::unexpected(std::string("bad status"));
  struct Case {
    R info;
    // Empty when there is no second probe to judge by.
    std::optional<R> auth;
    OpenCodeApi api;
  } cases[] = {
      {json_reply(200, true, R"({"version":"2.1"})"), std::nullopt, OpenCodeApi::Prefixed},
      {json_reply(200, true, R"({"version":2})"), json_reply(200, true, "{}"), OpenCodeApi::Plain},
      {json_reply(200, false, R"({"version":"2.1"})"), json_reply(200, true, "[]"), OpenCodeApi::Plain},
      {json_reply(404, true, R"({"version":"2.1"})"), json_reply(200, true, "not json"), OpenCodeApi::Unknown},
      {json_reply(404, false, ""), json_reply(200, false, "{}"), OpenCodeApi::Unknown},
      {json_reply(404, false, ""), json_reply(201, true, "{}"), OpenCodeApi::Unknown},
      {json_reply(404, false, ""), fail, OpenCodeApi::Unknown},
      {fail, std::nullopt, OpenCodeApi::Unknown},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(api_from(cases[i].info, cases[i].auth), cases[i].api) << i;
}

TEST(OpenCodeServe, StartsEitherInterfaceAndEndsWithItsHandle) {
  for (std::string mode : {"plain", "prefixed"}) {
    FakeTools fake;
    FakeOpenCode opencode(fake, mode);
    fake.tool("folder", "");
    auto ctx = testing::fake_context(fake);
    // Declared outside the block, because it is checked after the handle has gone.
    long pid = 0;
    {
      auto server = opencode_serve(fake.root(), true, ctx);
      ASSERT_TRUE(server) << server.error();
      EXPECT_EQ(server->api(), mode == "plain" ? OpenCodeApi::Plain : OpenCodeApi::Prefixed);
      pid = server->pid();
      auto started = opencode.lines("started");
      ASSERT_EQ(started.size(), 1u);
      // The port is chosen before the start and handed to the tool, and the handle reports the
      // same one.
      EXPECT_EQ(started[0]["args"], base::Json({"serve", "--hostname", "127.0.0.1", "--port", std::to_string(server->port())}));
      EXPECT_EQ(started[0]["cwd"], fake.root());
      EXPECT_EQ(started[0]["password"], server->password());
      EXPECT_EQ(server->password().size(), 32u);
      EXPECT_EQ(started[0]["same"], true);
      // The second argument of opencode_serve was true; with false both values are null, as
      // WithoutTheIgnoreFlagSetsNoConfigVariables checks.
      EXPECT_EQ(started[0]["ignore"], base::Json({"1", "1"}));
      // The server leads its own process group, so a signal to the group does not hit the test
      // program.
      EXPECT_EQ(::getpgid(pid), pid);
    }
    // There is no wait here: the end of the handle's scope must already have ended the process.
    EXPECT_FALSE(testing::alive(pid));
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
  }
}

// A server that answers its probes a byte at a time is given up within the wait, the probes
// counted: neither one probe nor one attempt per probe holds the start longer.
TEST(OpenCodeServe, ProbesAnsweredSlowlyCountAgainstTheWait) {
  FakeTools fake;
  FakeOpenCode opencode(fake, "prefixed");
  opencode.set("trickle", "0.2");
  auto ctx = testing::fake_context(fake);
  // Ten attempts 100 ms apart make a wait of about one second.
  ctx.opencode.serve_attempts = 10;
  ctx.opencode.serve_pause = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto server = opencode_serve(std::nullopt, false, ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "opencode serve did not start: GET /api/info: no answer in time");
  EXPECT_LT(took, 6s);
  auto started = opencode.lines("started");
  ASSERT_EQ(started.size(), 1u);
  // A failed start must not leave the server running.
  EXPECT_TRUE(testing::gone_within(started[0]["pid"].get<long>()));
}

TEST(OpenCodeServe, WithoutTheIgnoreFlagSetsNoConfigVariables) {
  FakeTools fake;
  FakeOpenCode opencode(fake, "plain");
  // The server listens late, so the first probes are refused and the start has to keep trying.
  opencode.set("bind_delay", "1");
  auto server = opencode_serve(std::nullopt, false, testing::fake_context(fake));
  ASSERT_TRUE(server) << server.error();
  auto started = opencode.lines("started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["ignore"], base::Json({nullptr, nullptr}));
}

TEST(OpenCodeServe, MissingToolAndServerThatNeverListens) {
  FakeTools fake;
  auto ctx = testing::fake_context(fake);
  // No opencode tool exists yet; the FakeOpenCode created below puts it in place.
  auto missing = opencode_serve(std::nullopt, false, ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "opencode-not-found");

  FakeOpenCode opencode(fake, "plain");
  opencode.set("bind_delay", "1000");
  ctx.opencode.serve_attempts = 10;
  ctx.opencode.serve_pause = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto never = opencode_serve(std::nullopt, false, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(never);
  // The message ends with the error of the last probe.
  EXPECT_EQ(never.error(), "opencode serve did not start: GET /api/info: Connection refused (os error 111)");
  // Ten pauses of 100 ms: a refused connection does not end the wait while the process is alive.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  auto started = opencode.lines("started");
  ASSERT_EQ(started.size(), 1u);
  long pid = started[0]["pid"].get<long>();
  // Checked without waiting, so the process has been ended and reaped before the call returns.
  EXPECT_EQ(::kill(pid, 0), -1);
}

// A fresh server may leave the first request that reaches it unanswered: that probe is given up
// on its own short limit and the next one finds the server, well within the start's wait.
TEST(OpenCodeServe, AProbeLeftUnansweredIsSentAgain) {
  for (std::string mode : {"plain", "prefixed"}) {
    SCOPED_TRACE(mode);
    FakeTools fake;
    FakeOpenCode opencode(fake, mode);
    // Both interfaces are tried because they need different probes: Plain is known only after the
    // second kind.
    opencode.set("ignore_first", "");
    const auto start = std::chrono::steady_clock::now();
    auto server = opencode_serve(std::nullopt, false, testing::fake_context(fake));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->api(), mode == "plain" ? OpenCodeApi::Plain : OpenCodeApi::Prefixed);
    EXPECT_LT(took, 5s);
    // In prefixed mode one answered probe is enough, so a second request there shows that the
    // first was repeated.
    EXPECT_GE(opencode.requests().size(), 2u);
  }
}

// A server that ends before it answers is not waited for: the failure says how it ended.
TEST(OpenCodeServe, AServerThatEndsIsNamedAtOnce) {
  FakeTools fake;
  fake.tool("opencode", "exit 3");
  const auto start = std::chrono::steady_clock::now();
  auto server = opencode_serve(std::nullopt, false, testing::fake_context(fake));
  ASSERT_FALSE(server);
  // The exit status stands where a probe's error would be, although probes of a port without a
  // listener fail too.
  EXPECT_EQ(server.error(), "opencode serve did not start: it exited with status 3");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace lunso::agent
