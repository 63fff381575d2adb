// The endpoint's pieces on their own: the handshake, the JSON-RPC error answer, the endpoint
// file's text and reader, the event's key order, the gate and the reply write.
#include "desktop/mcp/endpoint.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/budget.h"
#include "base/net.h"
#include "desktop/mcp/stdio_bridge.h"
#include "shell/app_handle.h"
#include "support/process_memory.h"

namespace lunso::mcp {
namespace {

const std::string kEndpointToken = "0123456789abcdef0123456789abcdef";

TEST(Handshake, AcceptedAndRefusedForms) {
  struct Case {
    std::string line;
    std::optional<Handshake> expected;
  };
  const std::vector<Case> cases = {
      {kEndpointToken, Handshake{kEndpointToken, false, std::nullopt}},
      {kEndpointToken + "\r", Handshake{kEndpointToken, false, std::nullopt}},
      {kEndpointToken + " \t\u2028", Handshake{kEndpointToken, false, std::nullopt}},
      {kEndpointToken + " panel", Handshake{kEndpointToken, true, std::nullopt}},
      {kEndpointToken + " panel main", Handshake{kEndpointToken, true, "main"}},
      {kEndpointToken + " panel win-12", Handshake{kEndpointToken, true, "win-12"}},
      {kEndpointToken + " panel win-0\r", Handshake{kEndpointToken, true, "win-0"}},
      // The token is only split off here; whether it matches is the caller's check.
      {"", Handshake{"", false, std::nullopt}},
      {"x\tpanel", Handshake{"x\tpanel", false, std::nullopt}},
      {kEndpointToken + "  panel", std::nullopt},
      {kEndpointToken + " Panel", std::nullopt},
      {kEndpointToken + " panels", std::nullopt},
      {kEndpointToken + " panel win-", std::nullopt},
      {kEndpointToken + " panel win-1a", std::nullopt},
      {kEndpointToken + " panel Main", std::nullopt},
      {kEndpointToken + " panel web-1", std::nullopt},
      {kEndpointToken + " panel main x", std::nullopt},
      {kEndpointToken + " panel  main", std::nullopt},
      {kEndpointToken + " panel\tmain", std::nullopt},
      {kEndpointToken + " panel win-\xd9\xa1", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_handshake(c.line), c.expected) << c.line;
}

TEST(ErrorReply, AnswersRequestsWithTheirIdOnly) {
  const std::string m = "M";
  auto answer = [&](const std::string& id) {
    return R"({"error":{"code":-32000,"message":"M"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"id":7})", answer("7")},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"tools/list"})", answer(R"("a-1")")},
      {R"({"id":null})", answer("null")},
      {R"( {"id":{"b":1,"a":[2]}} )", answer(R"({"b":1,"a":[2]})")},
      {R"({"id":1,"id":2})", answer("2")},
      {R"({"method":"notifications/initialized"})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"id":1} x)", std::nullopt},
      {"", std::nullopt},
      {"\"id\"", std::nullopt},
      // The id as written, without the white space between its tokens.
      {R"({"id": [1, "a b" ,{"c" : null}] })", answer(R"([1,"a b",{"c":null}])")},
      {R"({"id":"a\u0041\" x"})", answer(R"("a\u0041\" x")")},
      {R"({"id":123456789012345678901234567890})", answer("123456789012345678901234567890")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_reply(c.line, m), c.expected) << c.line;
  EXPECT_EQ(*error_reply(R"({"id":1})", "say \"hi\"\n"),
            R"({"error":{"code":-32000,"message":"say \"hi\"\n"},"id":1,"jsonrpc":"2.0"})");
}

// Only the first part of a line too long to hold is at hand: its id counts only where that part
// shows the whole of it, else the answer carries id null.
TEST(ErrorReply, ToTheFirstPartOfARequest) {
  auto answer = [](const std::string& id) {
    return R"({"error":{"code":-32000,"message":"M"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    std::string part;
    std::string id;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"params":{"text":"xx)", "7"},
      {R"({"id":"a-1")", R"("a-1")"},
      {R"({"p":1, "id" : {"n": "x"} ,"q":")", R"({"n":"x"})"},
      {R"({"id":12,)", "12"},
      {R"({"id":12 )", "12"},
      {R"({"id":12)", "null"},  // the number may go on beyond the cut
      {R"({"id":"a","id":12)", "null"},
      {R"({"id":"a-)", "null"},
      {R"({"id":null,"p":[)", "null"},
      {R"({"id":1,"id":"b","p)", R"("b")"},
      {R"({"id":1,"id":[2,)", "null"},  // the id that counts is the later one, cut
      {R"({"method":"tools/call","params":{"id":3,"a":")", "null"},
      {R"([{"id":1},)", "null"},
      {"not json", "null"},
      {"", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_reply_to_part(c.part, "M"), answer(c.id)) << c.part;
  // A whole line gets the answer error_reply gives it.
  for (const std::string line : {R"({"id":5})", R"( {"id" : "x" } )", R"({"a":[1,{"id":2}],"id":-0.5e3})"}) {
    EXPECT_EQ(error_reply_to_part(line, "M"), error_reply(line, "M")) << line;
  }
}

// Answering a long request takes about nothing beside it: built as a whole, a line of many small
// values takes many times its size.
TEST(ErrorReply, ALongRequestIsAnsweredWithoutBeingBuilt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory says nothing here";
#endif
  std::string line = R"({"jsonrpc":"2.0","id":"x","params":[)";
  for (int i = 0; i < (16 << 20); ++i) line += "0,";
  line += "0]}";
  if (!test_support::reset_memory_peak()) GTEST_SKIP() << "the peak cannot be reset here";
  const std::size_t before = test_support::memory_bytes("VmHWM");
  EXPECT_EQ(error_reply(line, "M"), R"({"error":{"code":-32000,"message":"M"},"id":"x","jsonrpc":"2.0"})");
  EXPECT_LT(test_support::memory_bytes("VmHWM"), before + (8u << 20)) << "for a line of " << (line.size() >> 20) << " MiB";
}

TEST(EndpointFile, TextAndStrictReader) {
  EXPECT_EQ(endpoint_text(Endpoint{40123, kEndpointToken}), R"({"port":40123,"token":")" + kEndpointToken + R"("})");
  struct Case {
    std::string text;
    std::optional<Endpoint> expected;
  };
  const std::vector<Case> cases = {
      {R"({"port":40123,"token":"t"})", Endpoint{40123, "t"}},
      {" {\"token\":\"t\",\"extra\":[1],\"port\":0}\n\t", Endpoint{0, "t"}},
      {R"({"port":65535,"token":""})", Endpoint{65535, ""}},
      {R"({"port":65536,"token":"t"})", std::nullopt},
      {R"({"port":70000,"token":"t"})", std::nullopt},
      {R"({"port":-1,"token":"t"})", std::nullopt},
      {R"({"port":80.5,"token":"t"})", std::nullopt},
      {R"({"port":"80","token":"t"})", std::nullopt},
      {R"({"port":80,"token":7})", std::nullopt},
      {R"({"port":80})", std::nullopt},
      {R"({"token":"t"})", std::nullopt},
      {R"({"port":80,"token":"t"} x)", std::nullopt},
      {R"({"port":80,"token":"t"}{})", std::nullopt},
      {R"({"port":80,"port":81,"token":"t"})", std::nullopt},
      {R"([80,"t"])", std::nullopt},
      {"{\"port\":80,\"token\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_endpoint(c.text), c.expected) << c.text;
}

TEST(RequestEvent, KeysInOrderAndOptionalOnesLeftOut) {
  EXPECT_EQ(base::dump_json(to_json(RequestEvent{0, "{\"id\":1}", true, "main", std::nullopt})),
            R"({"conn":0,"line":"{\"id\":1}","panel":true,"window":"main"})");
  EXPECT_EQ(base::dump_json(to_json(RequestEvent{5, " x ", true, "win-2", "chat-9"})),
            R"({"conn":5,"line":" x ","panel":true,"window":"win-2","chat":"chat-9"})");
  EXPECT_EQ(base::dump_json(to_json(RequestEvent{18446744073709551615ull, "l", false, std::nullopt, std::nullopt})),
            R"({"conn":18446744073709551615,"line":"l","panel":false})");
}

TEST(BridgeHandshake, PanelPartFollowsTheLabel) {
  EXPECT_EQ(handshake_line("T", std::nullopt), "T\n");
  EXPECT_EQ(handshake_line("T", std::string()), "T panel\n");
  EXPECT_EQ(handshake_line("T", std::string("main")), "T panel main\n");
  EXPECT_EQ(handshake_line("T", std::string("win-3")), "T panel win-3\n");
}

// A connection's write side over one end of a socket pair; the test reads the other end.
struct Peer {
  Peer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    side = std::make_shared<WriteSide>(base::Fd(fds[0]));
    other.reset(fds[1]);
  }
  // What arrived so far, without waiting for more.
  std::string received() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(other.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::shared_ptr<WriteSide> side;
  base::Fd other;
};

RequestEvent request(std::uint64_t conn, int id) {
  return RequestEvent{conn, R"({"id":)" + std::to_string(id) + "}", false, std::nullopt, std::nullopt};
}

class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    relay.conns.emplace(0, a.side);
    relay.conns.emplace(1, b.side);
  }
  std::vector<std::string> emitted_lines() const {
    std::vector<std::string> out;
    for (const auto& e : emitted) out.push_back(std::to_string(e.conn) + ":" + e.line);
    return out;
  }
  Relay relay;
  Peer a, b;
  std::vector<RequestEvent> emitted;
  Emitter emit = [this](const RequestEvent& e, base::BudgetShare&&, const auto&) { emitted.push_back(e); };
};

TEST_F(GateTest, FullQueueAnswersRequestsAndDropsNotifications) {
  for (int i = 0; i < 256; ++i) offer(relay, request(i % 2, i), emit);
  EXPECT_TRUE(emitted.empty());
  offer(relay, request(1, 9), emit);
  offer(relay, RequestEvent{1, R"({"method":"notify"})", false, std::nullopt, std::nullopt}, emit);
  offer(relay, RequestEvent{0, "[1]", false, std::nullopt, std::nullopt}, emit);
  EXPECT_EQ(relay.gate.pending.size(), 256u);
  EXPECT_EQ(a.received(), "");
  EXPECT_EQ(b.received(), std::string(R"({"error":{"code":-32000,"message":")") + std::string(kStillStarting) +
                              R"("},"id":9,"jsonrpc":"2.0"})" + "\n");

  mcp_ready(relay, emit);
  ASSERT_EQ(emitted.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(emitted[i].line, R"({"id":)" + std::to_string(i) + "}");
  mcp_ready(relay, emit);
  EXPECT_EQ(emitted.size(), 256u) << "a second mcp_ready delivers nothing";
}

// The queue is bounded in bytes too: a request that would take it past the bound is refused as
// when it is full, while smaller ones still fit; delivered or dropped requests give their bytes back.
TEST_F(GateTest, QueueIsBoundedInBytes) {
  auto sized = [](std::uint64_t conn, int id, std::size_t bytes) {
    const std::string head = R"({"id":)" + std::to_string(id) + R"(,"p":")";
    return RequestEvent{conn, head + std::string(bytes - head.size() - 2, 'p') + "\"}", false, std::nullopt, std::nullopt};
  };
  offer(relay, sized(0, 1, 40u << 20), emit);
  offer(relay, sized(1, 2, 30u << 20), emit);
  offer(relay, request(1, 3), emit);
  EXPECT_EQ(relay.gate.pending.size(), 2u);
  EXPECT_EQ(b.received(), *error_reply(R"({"id":2})", kStillStarting) + "\n");
  relay.gate.drop_conn(0);
  offer(relay, sized(1, 4, 30u << 20), emit);
  EXPECT_EQ(relay.gate.pending.size(), 2u) << "the dropped request's bytes came back";
  mcp_ready(relay, emit);
  close_gate(relay);
  offer(relay, sized(0, 5, 50u << 20), emit);
  EXPECT_EQ(relay.gate.pending.size(), 1u) << "the delivered requests' bytes came back";
  EXPECT_EQ(a.received(), "");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].line, R"({"id":3})");
  EXPECT_TRUE(emitted[1].line.starts_with(R"({"id":4,)"));
}

// The gate's lines count in the endpoint's one request budget, with the connections' unfinished
// lines: when the connections hold it all, a request is refused as when the queue is full.
TEST_F(GateTest, QueuedLinesCountInTheRequestBudget) {
  base::BudgetShare reader_bytes(relay.request_bytes);
  ASSERT_TRUE(reader_bytes.grow(8));
  offer(relay, request(0, 1), emit, reader_bytes.split(8));  // handed on with the line
  offer(relay, request(1, 2), emit);                          // counted at the gate
  EXPECT_EQ(relay.request_bytes.held(), 16u);

  ASSERT_TRUE(reader_bytes.grow(kRequestBytesMax - 16));
  offer(relay, request(1, 3), emit);
  EXPECT_EQ(relay.gate.pending.size(), 2u);
  EXPECT_EQ(b.received(), *error_reply(R"({"id":3})", kStillStarting) + "\n");
  reader_bytes.release();

  relay.gate.drop_conn(1);
  EXPECT_EQ(relay.request_bytes.held(), 8u) << "a dropped request gives its bytes back";
  mcp_ready(relay, emit);
  EXPECT_EQ(emitted_lines(), (std::vector<std::string>{R"(0:{"id":1})"}));
  EXPECT_EQ(relay.request_bytes.held(), 0u) << "a delivered one too";
}

TEST_F(GateTest, EndedConnectionsLoseTheirQueuedRequests) {
  for (int i = 0; i < 6; ++i) offer(relay, request(i % 3, i), emit);  // connection 2 is not open
  relay.gate.drop_conn(1);
  EXPECT_EQ(relay.gate.pending.size(), 4u);
  mcp_ready(relay, emit);
  EXPECT_EQ(emitted_lines(), (std::vector<std::string>{R"(0:{"id":0})", R"(0:{"id":3})"}));
}

TEST_F(GateTest, ClosingAgainQueuesUntilTheNextReady) {
  mcp_ready(relay, emit);
  offer(relay, request(0, 1), emit);
  EXPECT_EQ(emitted.size(), 1u);
  close_gate(relay);
  offer(relay, request(0, 2), emit);
  offer(relay, request(1, 3), emit);
  EXPECT_EQ(emitted.size(), 1u);
  mcp_ready(relay, emit);
  EXPECT_EQ(emitted_lines(), (std::vector<std::string>{R"(0:{"id":1})", R"(0:{"id":2})", R"(1:{"id":3})"}));
}

// write_line and begin_line (which finds the lock free and the socket taking the line at once
// here) write and refuse the same.
TEST(WriteLine, TrimsTrailingWhiteSpaceAndEndsWithOneNewline) {
  struct Case {
    std::string line;
    std::optional<std::string> sent;  // none: refused, nothing written
  };
  const std::vector<Case> cases = {
      {"x  \n\n", "x\n"}, {"  y", "  y\n"}, {"", "\n"}, {"z\u3000\r\n", "z\n"},
      {"a\nb", std::nullopt}, {"a\rb", std::nullopt}, {"\r\na", std::nullopt}, {"a\n b\n", std::nullopt},
  };
  const auto begun_at_once = [](const std::shared_ptr<WriteSide>& side, const std::string& line) {
    auto begun = begin_line(side, line);
    if (begun) {
      EXPECT_FALSE(begun->has_value()) << "a line the socket takes at once leaves nothing";
    }
    return begun.has_value();
  };
  Peer p;
  for (const auto& c : cases) {
    EXPECT_EQ(write_line(*p.side, c.line).has_value(), c.sent.has_value()) << c.line;
    EXPECT_EQ(p.received(), c.sent.value_or("")) << c.line;
    EXPECT_EQ(begun_at_once(p.side, c.line), c.sent.has_value()) << c.line;
    EXPECT_EQ(p.received(), c.sent.value_or("")) << c.line;
  }
  p.other.reset();
  auto failed = write_line(*p.side, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  auto failed_at_once = begin_line(p.side, "x");
  ASSERT_FALSE(failed_at_once.has_value());
  EXPECT_NE(failed_at_once.error().find("(os error "), std::string::npos) << failed_at_once.error();
}

// A line the socket cannot take at once keeps the write lock while its rest waits for the peer;
// a reply begun meanwhile waits for the lock, so each goes out whole, the first one first.
TEST(BeginLine, WhatMustWaitGoesOutWholeUnderTheLock) {
  Peer p;
  const std::string big(8u << 20, 'b');
  auto first = begin_line(p.side, big);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << "8 MiB do not fit the socket at once";
  auto second = begin_line(p.side, "small");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value()) << "the lock is held by the first line";

  std::thread later([rest = std::move(**second)]() mutable { EXPECT_TRUE(rest.finish().has_value()); });
  std::thread sooner([rest = std::move(**first)]() mutable { EXPECT_TRUE(rest.finish().has_value()); });
  std::string got;
  (void)base::set_receive_timeout(p.other.get(), std::chrono::seconds(5));
  char buf[1 << 16];
  while (got.size() < big.size() + 7) {
    const ssize_t n = ::recv(p.other.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  sooner.join();
  later.join();
  EXPECT_TRUE(got == big + "\nsmall\n") << got.size() << " bytes";
}

// From here on, any futex call ends this process with status 2: a lock taken and let go while
// nobody waits must not make one. False where the filter cannot be set.
bool end_on_futex() {
#if defined(__x86_64__)
  struct sigaction on_sys {};
  on_sys.sa_handler = [](int) { ::_exit(2); };
  if (::sigaction(SIGSYS, &on_sys, nullptr) != 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// A reply the socket takes at once costs the main thread its send and nothing more: taking and
// giving back the free write lock wakes nobody.
TEST(BeginLine, AReplyWrittenAtOnceWakesNobody) {
  EXPECT_EXIT(
      {
        Peer p;
        if (!end_on_futex()) std::_Exit(3);
        auto first = begin_line(p.side, "x  ");
        auto second = write_line(*p.side, "y");
        std::_Exit(first && !*first && second && p.received() == "x\ny\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A rest dropped unfinished leaves a torn line behind: the connection ends with it, and the lock
// is free again for whoever comes next (who finds the connection ended).
TEST(BeginLine, ARestDroppedUnfinishedEndsTheConnection) {
  Peer p;
  {
    auto begun = begin_line(p.side, std::string(8u << 20, 'b'));
    ASSERT_TRUE(begun.has_value() && begun->has_value());
  }
  std::string got;
  (void)base::set_receive_timeout(p.other.get(), std::chrono::seconds(5));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::recv(p.other.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 8u << 20);
  auto next = write_line(*p.side, "x");
  EXPECT_FALSE(next.has_value()) << "the connection ended";
}

// An application whose events wait for its main thread in posts of its own, as the windowed
// one's do. The test plays a connection's thread: the main thread runs only in run_posts.
class PostingApp final : public shell::AppHandle {
 public:
  shell::StateRegistry& state() override { return m_state; }
  void emit(std::string_view event, const base::Json& payload) override { emit_holding(event, payload, nullptr); }
  void emit_to(std::string_view, std::string_view event, const base::Json& payload) override { emit(event, payload); }
  void emit_holding(std::string_view event, const base::Json& payload, std::shared_ptr<const void> held) override {
    posts.push_back([this, text = std::string(event) + " " + base::dump_json(payload), held] { events.push_back(text); });
  }
  bool on_main_thread() const override { return false; }
  void post_main(std::function<void()> fn) override { posts.push_back(std::move(fn)); }
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> job) override { job(); }
  void exit(int) override {}
  void restart() override {}

  void run_posts() {
    auto taken = std::move(posts);
    posts.clear();
    for (auto& fn : taken) fn();
  }
  std::vector<std::function<void()>> posts;
  std::vector<std::string> events;

 private:
  shell::StateRegistry m_state;
};

// A request's event waits for the main thread with its line still counted, and wakes it once:
// the count goes along with the event, not in a post of its own behind it.
TEST(AppEmitter, AnEventWakesTheMainThreadOnceWithItsLineCounted) {
  PostingApp app;
  base::ByteBudget budget(1024);
  base::BudgetShare held(budget);
  ASSERT_TRUE(held.grow(8));
  app_emitter(app)(RequestEvent{3, R"({"id":1})", true, "main", std::nullopt}, std::move(held), nullptr);
  EXPECT_EQ(app.posts.size(), 1u);
  EXPECT_EQ(budget.held(), 8u) << "the line counts while its event waits";
  app.run_posts();
  EXPECT_EQ(app.events,
            std::vector<std::string>{R"(mcp-request {"conn":3,"line":"{\"id\":1}","panel":true,"window":"main"})"});
  EXPECT_EQ(budget.held(), 0u) << "and no longer once it has gone out";
}

} // namespace
} // namespace lunso::mcp
