#include "base/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <future>
#include <set>
#include <thread>
#include <unistd.h>

#include "support/other_user.h"
#include "support/tcp_table.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace lunso::base {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A connected loopback pair: `client` was connected, `server` accepted.
struct Pair {
  Fd client;
  Fd server;
};

Pair connected_pair() {
  auto listener = listen_loopback(0);
  EXPECT_TRUE(listener.has_value());
  if (!listener) return {};
  auto client = connect_loopback(listener->port, 2000ms);
  EXPECT_TRUE(client.has_value());
  auto server = accept_connection(listener->fd.get(), 2000ms);
  EXPECT_TRUE(server.has_value());
  if (!client || !server) return {};
  return {std::move(*client), std::move(*server)};
}

void send_text(int fd, std::string_view text) { ASSERT_TRUE(write_all(fd, text).has_value()); }

// Waits until the client socket from `client_port` to the listener on `port` has been closed and
// the close acknowledged. A closed socket's closing goes on without its process: from then on the
// kernel names root as its owner, the case where a peer must not pass for root's own. The client's
// own port names it: a stale connection of some other test can still name `port` as its far end.
bool closing_acknowledged(std::uint16_t port, std::uint16_t client_port) {
  return test_support::wait_until(
      [port, client_port] {
        const auto s = test_support::tcp_socket(client_port, port);
        return s && s->inode == 0 &&
               (s->state == test_support::TcpState::FinWait2 || s->state == test_support::TcpState::TimeWait);
      },
      10s);
}

// A child's report of its client's own port, five digits.
std::string port_report(int fd) {
  char text[8];
  std::snprintf(text, sizeof text, "%05u", static_cast<unsigned>(test_support::local_port_of(fd)));
  return text;
}

TEST(Fd, ClosesOnDestructionAndMoves) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  ::close(raw[1]);
  {
    Fd a(raw[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw[0]);
    Fd c;
    c = std::move(b);
    EXPECT_FALSE(b.valid());
    EXPECT_TRUE(c.valid());
    EXPECT_EQ(::fcntl(raw[0], F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(raw[0], F_GETFD), -1);  // closed once, by the last owner
  EXPECT_EQ(errno, EBADF);

  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  Fd kept(raw[0]);
  const int given = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_EQ(::close(given), 0);  // release gave it up without closing
  ::close(raw[1]);
}

TEST(Loopback, EverySocketIsCloseOnExecAndPortIsChosen) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.has_value());
  EXPECT_NE(listener->port, 0);
  auto client = connect_loopback(listener->port, 2000ms);
  ASSERT_TRUE(client.has_value());
  auto server = accept_connection(listener->fd.get());
  ASSERT_TRUE(server.has_value());
  for (int fd : {listener->fd.get(), client->get(), server->get()}) EXPECT_TRUE(close_on_exec(fd));
  // The connected socket is blocking again after the bounded connect.
  EXPECT_EQ(::fcntl(client->get(), F_GETFL) & O_NONBLOCK, 0);

  // The same port cannot be taken twice.
  auto again = listen_loopback(listener->port);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EADDRINUSE);
}

// Both ends of a loopback connection send each write at once: the second of two messages sent
// before an answer is not held back until the first is acknowledged.
TEST(Loopback, ConnectionsSendEachWriteAtOnce) {
  const auto no_delay = [](int fd) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 ? value : -1;
  };
  Pair p = connected_pair();
  EXPECT_EQ(no_delay(p.client.get()), 1) << "connected";
  EXPECT_EQ(no_delay(p.server.get()), 1) << "accepted";
  auto l = listen_loopback(0);
  ASSERT_TRUE(l.has_value());
  const std::uint16_t port = l->port;
  Door door(std::move(l->fd), DoorLimits{});
  Fd client = connect_loopback(port, 2000ms).value();
  ASSERT_TRUE(write_all(client.get(), "h").has_value());
  auto admitted = door.accept(2000ms);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(no_delay(admitted->get()), 1) << "let in by a door";
}

TEST(Loopback, ConnectToClosedPortIsRefused) {
  std::uint16_t port;
  {
    auto listener = listen_loopback(0);
    ASSERT_TRUE(listener.has_value());
    port = listener->port;
  }
  for (Millis limit : {0ms, 1000ms}) {
    auto client = connect_loopback(port, limit);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), ECONNREFUSED);
  }
}

TEST(Loopback, AcceptWithLimitGivesUpWhenNothingComes) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const auto start = Clock::now();
  auto got = accept_connection(listener->fd.get(), 100ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), EAGAIN);
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_LT(Clock::now() - start, 2s);
}

// Connections nobody has taken yet wait in the kernel's queue as long as the system's largest queue
// allows, rather than having their first packet dropped (and waiting a second for its retry)
// once a fixed 128 are waiting.
TEST(Loopback, AListenerQueuesAsManyConnectionsAsTheSystemAllows) {
  int system_max = 0;
  if (std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    if (std::fscanf(file, "%d", &system_max) != 1) system_max = 0;
    std::fclose(file);
  }
  if (system_max <= 129) GTEST_SKIP() << "the system's largest listen queue is " << system_max;
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.has_value());
  std::vector<Fd> waiting;
  const int count = std::min(system_max, 400);
  for (int i = 0; i < count; ++i) {
    auto client = connect_loopback(listener->port, 500ms);
    ASSERT_TRUE(client.has_value()) << "connection " << i << ": " << client.error();
    waiting.push_back(std::move(*client));
  }
}

TEST(LineReader, SplitsLinesWhateverTheChunkSize) {
  const std::string stream = "first\nsecond line\r\n\nbytes \xFF\xFE and a\0NUL\n"s + std::string(300, 'x') +
                             "\n" + std::string(50000, 'y') + "\nafter\ntail"s;
  const std::vector<std::string> expected = {"first", "second line\r", "", "bytes \xFF\xFE and a\0NUL"s,
                                             std::string(300, 'x'), std::string(50000, 'y'), "after", "tail"};
  for (std::size_t chunk : {1u, 3u, 7u, 8192u}) {
    Pair p = connected_pair();
    send_text(p.client.get(), stream);
    ::shutdown(p.client.get(), SHUT_WR);
    BufferedReader reader(p.server.get(), chunk);
    for (const auto& want : expected) {
      auto line = reader.read_line(1 << 16);
      ASSERT_TRUE(line.has_value()) << "chunk " << chunk << " wanted " << want;
      EXPECT_EQ(*line, want) << "chunk " << chunk;
    }
    auto end = reader.read_line(1024);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, ReadErrorKind::Eof) << "chunk " << chunk;
  }
}

// A long line read together with much that follows it comes out with about its own size: lines
// are kept (queued, held by events), and must not hold the reader's whole buffer.
TEST(LineReader, ALongLineHoldsOnlyItsOwnBytes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  (void)::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20);
  send_text(write_end.get(), std::string(10000, 'a') + "\n" + std::string(900 << 10, 'b') + "\nc\n");
  write_end.reset();
  BufferedReader reader(read_end.get());
  for (std::size_t size : {std::size_t(10000), std::size_t(900 << 10), std::size_t(1)}) {
    auto line = reader.read_line(1 << 30);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), size);
    EXPECT_LE(line->capacity(), size + size / 8 + 32) << size;
  }
}

TEST(LineReader, LimitCountsTheNewline) {
  struct Case { std::string stream; std::size_t max; bool ok; std::string line; };
  const Case cases[] = {
      {"1234567\n", 8, true, "1234567"},
      {"12345678\n", 8, false, ""},
      {"12345678", 8, false, ""},
      {"\n", 1, true, ""},
      {"a\n", 0, false, ""},
  };
  for (const auto& c : cases) {
    Pair p = connected_pair();
    send_text(p.client.get(), c.stream);
    BufferedReader reader(p.server.get());
    auto line = reader.read_line(c.max);
    ASSERT_EQ(line.has_value(), c.ok) << c.stream << " max " << c.max;
    if (c.ok) {
      EXPECT_EQ(*line, c.line);
    } else {
      EXPECT_EQ(line.error().kind, ReadErrorKind::TooLong);
      // What was read stays for the caller, and no more than the limit was taken.
      EXPECT_LE(reader.buffered(), c.max);
    }
  }
}

TEST(LineReader, LeftoverAfterTooLongLineIsKept) {
  Pair p = connected_pair();
  send_text(p.client.get(), "0123456789\nnext\n");
  BufferedReader reader(p.server.get(), 4);
  auto first = reader.read_line(8);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, ReadErrorKind::TooLong);
  EXPECT_EQ(reader.take_buffered(), "01234567");
  auto rest = reader.read_line(64);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "89");
  auto next = reader.read_line(64);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "next");
}

TEST(LineReader, TimeOutKeepsPartialLine) {
  Pair p = connected_pair();
  ASSERT_TRUE(set_receive_timeout(p.server.get(), 100ms).has_value());
  BufferedReader reader(p.server.get());

  send_text(p.client.get(), "par");
  const auto start = Clock::now();
  auto timed_out = reader.read_line(64);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ReadErrorKind::TimedOut);
  EXPECT_GE(Clock::now() - start, 90ms);

  send_text(p.client.get(), "tial\nmore");
  auto line = reader.read_line(64);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "partial");

  // A removed limit waits for the writer.
  ASSERT_TRUE(set_receive_timeout(p.server.get(), 0ms).has_value());
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    (void)write_all(p.client.get(), " data\n");
  });
  auto waited = reader.read_line(64);
  late.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, "more data");
}

// A deadline bounds the whole of what follows, not each read: a peer that sends a byte now and
// then still runs out of time.
TEST(LineReader, ADeadlineIsForTheWholeLine) {
  Pair p = connected_pair();
  BufferedReader reader(p.server.get(), 1);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      (void)write_all(p.client.get(), "x");
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = Clock::now();
  reader.set_deadline(start + 300ms);
  auto line = reader.read_line(1024);
  const auto took = Clock::now() - start;
  stop = true;
  drip.join();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind, ReadErrorKind::TimedOut);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 600ms);
  EXPECT_GT(reader.buffered(), 0u) << "what arrived stays";

  // Without the deadline the reader waits for the rest again.
  reader.set_deadline(std::nullopt);
  send_text(p.client.get(), "\n");
  auto rest = reader.read_line(1024);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->find_first_not_of('x'), std::string::npos);
}

TEST(LineReader, PeerClosedImmediatelyGivesEof) {
  Pair p = connected_pair();
  p.client.reset();
  BufferedReader reader(p.server.get());
  auto line = reader.read_line(256);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind, ReadErrorKind::Eof);
}

TEST(LineReader, ReadsFromPipesToo) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  Fd read_end(raw[0]);
  {
    Fd write_end(raw[1]);
    ASSERT_TRUE(write_all(write_end.get(), "one\ntwo\n").has_value());
  }
  BufferedReader reader(read_end.get());
  EXPECT_EQ(reader.read_line(16).value_or("?"), "one");
  EXPECT_EQ(reader.read_line(16).value_or("?"), "two");
  EXPECT_EQ(reader.read_line(16).error().kind, ReadErrorKind::Eof);
}

// Readers that count in one budget hold no more together than it: the one whose read would pass
// it gets OverBudget and keeps what it has; a line handed out takes its bytes along until they are
// given back, and then the other goes on.
TEST(LineReader, ReadersSharingABudgetHoldNoMoreThanIt) {
  ByteBudget budget(64);
  Pair a = connected_pair();
  Pair b = connected_pair();
  send_text(a.client.get(), std::string(40, 'a') + "\n");
  send_text(b.client.get(), std::string(30, 'b') + "\nnext\n");
  {
    BufferedReader first(a.server.get(), 8);
    BufferedReader second(b.server.get(), 8);
    ASSERT_TRUE(first.count_in(budget));
    ASSERT_TRUE(second.count_in(budget));

    auto line = first.read_line(1024);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, std::string(40, 'a'));
    BudgetShare kept = first.take_share();
    EXPECT_EQ(kept.size(), 40u);
    EXPECT_EQ(budget.held(), 40u) << "the line's \"\\n\" is given back";

    auto refused = second.read_line(1024);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ReadErrorKind::OverBudget);
    EXPECT_EQ(second.buffered(), 24u) << "it read what the budget had left, and keeps it";
    EXPECT_EQ(budget.held(), 64u);

    kept.release();
    auto later = second.read_line(1024);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, std::string(30, 'b'));
    // Not taken: the line's share goes back when the next read begins.
    auto next = second.read_line(1024);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "next");
    EXPECT_EQ(budget.held(), 4u);
  }
  EXPECT_EQ(budget.held(), 0u) << "readers give back what they held as they end";

  // Bytes buffered before the reader counts in the budget are counted first.
  Pair c = connected_pair();
  send_text(c.client.get(), "hello\n" + std::string(100, 'c'));
  BufferedReader early(c.server.get(), 256);
  ASSERT_TRUE(early.read_line(1024).has_value());
  EXPECT_FALSE(early.count_in(budget)) << "100 bytes do not fit in 64";
  EXPECT_EQ(budget.held(), 0u);
}

// The rest of a line too long to take is passed over a chunk at a time: a budget of two chunks
// is enough for a line of many, and what follows the line is read as ever.
TEST(LineReader, SkipLinePassesOverWithoutHoldingIt) {
  ByteBudget budget(16 << 10);
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  Fd read_end(raw[0]), write_end(raw[1]);
  std::thread writer([&] {
    (void)write_all(write_end.get(), std::string(3 << 20, 'x') + "\nafter\nlast");
    write_end.reset();
  });
  BufferedReader reader(read_end.get(), 4096);
  ASSERT_TRUE(reader.count_in(budget));
  auto long_line = reader.read_line(8192);
  ASSERT_FALSE(long_line.has_value());
  EXPECT_EQ(long_line.error().kind, ReadErrorKind::TooLong);
  EXPECT_TRUE(reader.skip_line().has_value());
  EXPECT_EQ(reader.read_line(64).value_or("?"), "after");
  EXPECT_EQ(reader.skip_line().error().kind, ReadErrorKind::Eof) << "the stream ended within the line";
  writer.join();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(HeadReader, HeadThenBody) {
  const std::string head = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t chunk : {1u, 2u, 5u, 2048u}) {
    Pair p = connected_pair();
    send_text(p.client.get(), head + "BODY!extra");
    BufferedReader reader(p.server.get(), chunk);
    auto got = reader.read_head(16384);
    ASSERT_TRUE(got.has_value()) << "chunk " << chunk;
    EXPECT_EQ(*got, head);
    auto body = reader.read_exact(5);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "BODY!");
  }
}

TEST(HeadReader, Refusals) {
  struct Case { std::string name; std::string stream; std::size_t max; bool close; ReadErrorKind kind; };
  const Case cases[] = {
      {"too long", "GET / HTTP/1.1\r\n" + std::string(100, 'h') + "\r\n\r\n", 64, false, ReadErrorKind::TooLong},
      {"terminator just past the limit", "GET /\r\n\r\n", 8, false, ReadErrorKind::TooLong},
      {"peer closed mid-head", "GET / HTTP/1.1\r\nHost: a\r\n", 1024, true, ReadErrorKind::Eof},
      {"only newlines", "GET /\n\n", 1024, true, ReadErrorKind::Eof},
      {"nothing", "", 1024, true, ReadErrorKind::Eof},
  };
  for (const auto& c : cases) {
    Pair p = connected_pair();
    send_text(p.client.get(), c.stream);
    if (c.close) p.client.reset();
    BufferedReader reader(p.server.get(), 16);
    auto got = reader.read_head(c.max);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    // What arrived is still there for a caller that judges a cut head.
    EXPECT_EQ(reader.take_buffered(), c.stream.substr(0, std::min(c.max, c.stream.size()))) << c.name;
  }
}

TEST(HeadReader, ExactBodyCutShortGivesEof) {
  Pair p = connected_pair();
  send_text(p.client.get(), "abc");
  p.client.reset();
  BufferedReader reader(p.server.get());
  auto got = reader.read_exact(10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ReadErrorKind::Eof);
  EXPECT_EQ(reader.take_buffered(), "abc");
}

TEST(WriteAll, LargeWriteArrivesWhole) {
  Pair p = connected_pair();
  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  std::string received;
  std::thread reader([&] {
    auto r = read_to_end(p.server.get(), data.size() + 10);
    if (r) received = std::move(*r);
  });
  EXPECT_TRUE(write_all(p.client.get(), data).has_value());
  ::shutdown(p.client.get(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, ClosedPeerGivesErrorNotSignal) {
  // The default disposition would kill the process on SIGPIPE; the send flag must prevent it.
  struct sigaction old{};
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

  Pair p = connected_pair();
  p.server.reset();
  int err = 0;
  for (int i = 0; i < 200 && err == 0; ++i) {
    auto r = write_all(p.client.get(), std::string(4096, 'x'));
    if (!r) err = r.error();
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(WriteAll, SendTimeOutWhenPeerDoesNotRead) {
  Pair p = connected_pair();
  ASSERT_TRUE(set_send_timeout(p.client.get(), 100ms).has_value());
  const auto start = Clock::now();
  auto r = write_all(p.client.get(), std::string(64 << 20, 'x'));  // far more than the socket buffers hold
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EAGAIN);
  EXPECT_LT(Clock::now() - start, 10s);
}

// The limit of write_all_within is for the whole write: a peer that takes a little now and then
// does not stretch it.
TEST(WriteAll, WithinALimitForTheWholeWrite) {
  Pair p = connected_pair();
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    char buf[4096];
    while (!stop) {
      if (::recv(p.server.get(), buf, sizeof buf, MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string data(64 << 20, 'x');
  const auto start = Clock::now();
  auto r = write_all_within(p.client.get(), data, 300ms);
  const auto took = Clock::now() - start;
  stop = true;
  slow.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EAGAIN);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);

  Pair q = connected_pair();
  EXPECT_TRUE(write_all_within(q.client.get(), "small", 300ms).has_value());
  EXPECT_EQ(read_to_end(q.server.get(), 5).value_or(""), "small");
}

// Parts go out as one stream in their order, many parts and empty ones included; without waiting,
// only what the socket takes now goes, and the rest can follow from where it stopped.
TEST(WriteAll, PartsMakeOneStreamWithOrWithoutWaiting) {
  std::vector<std::string> owned = {"head ", "", std::string(64 << 20, 'm'), "", " tail", "\n"};
  for (int i = 0; i < 12; ++i) owned.push_back(std::to_string(i));  // more parts than one send takes
  const std::vector<std::string_view> parts(owned.begin(), owned.end());
  std::string whole;
  for (const auto& part : owned) whole += part;

  Pair p = connected_pair();
  auto now = send_available(p.client.get(), parts);
  ASSERT_TRUE(now.has_value());
  EXPECT_GT(*now, 0u);
  EXPECT_LT(*now, whole.size()) << "64 MiB do not fit the socket before the peer reads";
  EXPECT_EQ(send_available(p.client.get(), parts).value_or(1), 0u) << "a full socket takes nothing more now";
  // The limits are far above what copying 64 MiB takes, so that only a stream that stalls fails.
  std::string received;
  std::thread reader([&] {
    auto r = read_to_end(p.server.get(), whole.size() + 10);
    if (r) received = std::move(*r);
  });
  EXPECT_TRUE(write_all_within(p.client.get(), std::string_view(whole).substr(*now), 60s).has_value());
  ::shutdown(p.client.get(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(received == whole) << received.size();

  Pair q = connected_pair();
  std::thread reader_q([&] {
    auto r = read_to_end(q.server.get(), whole.size() + 10);
    if (r) received = std::move(*r);
  });
  EXPECT_TRUE(write_all_within(q.client.get(), parts, 60s).has_value());
  ::shutdown(q.client.get(), SHUT_WR);
  reader_q.join();
  EXPECT_TRUE(received == whole) << received.size();
}

TEST(WriteAll, EmptyWriteAndBadDescriptor) {
  Pair p = connected_pair();
  EXPECT_TRUE(write_all(p.client.get(), "").has_value());
  auto bad = write_all(-1, "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), EBADF);
}

TEST(ReadToEnd, StopsAtEndOrLimit) {
  struct Case { std::string stream; std::size_t max; std::string expected; };
  const Case cases[] = {
      {"0123456789", 100, "0123456789"},
      {"0123456789", 4, "0123"},
      {"", 10, ""},
      {"a\0b"s, 10, "a\0b"s},
  };
  for (const auto& c : cases) {
    Pair p = connected_pair();
    send_text(p.client.get(), c.stream);
    ::shutdown(p.client.get(), SHUT_WR);
    auto got = read_to_end(p.server.get(), c.max);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ReadToEnd, TimeOutIsAnError) {
  Pair p = connected_pair();
  ASSERT_TRUE(set_receive_timeout(p.server.get(), 50ms).has_value());
  send_text(p.client.get(), "partial");
  auto got = read_to_end(p.server.get(), 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), EAGAIN);
}

// A server that answers without reading all of the request: the unread bytes are drained before
// the close, so that the kernel does not reset the connection and throw away the part of the
// answer that the client has not read yet.
TEST(ShutAndDrain, TheAnswerArrivesWholeAfterARequestLeftUnread) {
  Pair p = connected_pair();
  // More than the client's receive window takes, less than the socket buffers hold together: the
  // server writes all of it and goes on to its close before the client reads.
  std::string answer(1 << 20, '\0');
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i * 131);
  send_text(p.client.get(), std::string(20000, 'r'));
  std::atomic<bool> written{false};
  std::thread server([&] {
    EXPECT_TRUE(write_all(p.server.get(), answer).has_value());
    written = true;
    shut_and_drain(p.server.get(), 1 << 20, 2s);
    p.server.reset();
  });
  const bool all_written = test_support::wait_until([&] { return written.load(); }, 10s);
  auto got = read_to_end(p.client.get(), answer.size() + 10);
  server.join();
  ASSERT_TRUE(all_written);
  ASSERT_TRUE(got.has_value()) << std::strerror(got.error());
  EXPECT_TRUE(*got == answer) << got->size();
}

// The drain ends when the peer closes, when the bytes are spent or when the time is up, whatever
// the peer keeps doing.
TEST(ShutAndDrain, EndsAtThePeersCloseOrItsBounds) {
  enum class Peer { Closes, Silent, Floods, Trickles };
  const struct {
    std::string_view name;
    Peer peer;
    std::size_t max_bytes;
    Millis limit;
    Millis at_least;
    Millis below;
  } cases[] = {
      {"peer closes", Peer::Closes, 1 << 20, 5000ms, 0ms, 2000ms},
      {"silent peer", Peer::Silent, 1 << 20, 300ms, 250ms, 2000ms},
      {"flooding peer", Peer::Floods, 256 << 10, 10000ms, 0ms, 5000ms},
      {"trickling peer", Peer::Trickles, 1 << 20, 300ms, 250ms, 2000ms},
  };
  for (const auto& c : cases) {
    Pair p = connected_pair();
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      if (c.peer == Peer::Closes) ::shutdown(p.client.get(), SHUT_WR);
      while (!stop && (c.peer == Peer::Floods || c.peer == Peer::Trickles)) {
        const std::string piece(c.peer == Peer::Floods ? 65536 : 1, 'x');
        if (::send(p.client.get(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        std::this_thread::sleep_for(c.peer == Peer::Floods ? 0ms : 20ms);
      }
    });
    const auto start = Clock::now();
    shut_and_drain(p.server.get(), c.max_bytes, c.limit);
    const auto took = Clock::now() - start;
    stop = true;
    peer.join();
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    // The server's side is shut: the peer reads the end of the stream.
    EXPECT_EQ(read_to_end(p.client.get(), 10).value_or("<error>"), "") << c.name;
  }
}

class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
  }
  lunso::test_support::TempDir m_made{"lunso-net"};
  const std::string& m_dir = m_made.path();
};

TEST_F(UnixSocket, RoundTripAndCloseOnExec) {
  const std::string path = m_dir + "/s.sock";
  auto listener = listen_unix(path);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto client = connect_unix(path);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto server = accept_connection(listener->get(), 1000ms);
  ASSERT_TRUE(server.has_value());
  for (int fd : {listener->get(), client->get(), server->get()}) EXPECT_TRUE(close_on_exec(fd));

  send_text(client->get(), "hello\n");
  ::shutdown(client->get(), SHUT_WR);
  auto got = read_to_end(server->get(), 100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "hello\n");

  // A second bind on a path that exists is refused rather than replacing it.
  auto again = listen_unix(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EADDRINUSE);
}

TEST_F(UnixSocket, BadPaths) {
  const std::string too_long = m_dir + "/" + std::string(120, 's');
  struct Case { std::string name; std::string path; int listen_err; int connect_err; };
  const Case cases[] = {
      {"empty", "", EINVAL, EINVAL},
      {"NUL byte", m_dir + "/a\0b"s, EINVAL, EINVAL},
      {"too long", too_long, ENAMETOOLONG, ENAMETOOLONG},
      {"missing folder", m_dir + "/no/such.sock", ENOENT, ENOENT},
  };
  for (const auto& c : cases) {
    auto l = listen_unix(c.path);
    ASSERT_FALSE(l.has_value()) << c.name;
    EXPECT_EQ(l.error(), c.listen_err) << c.name;
    auto k = connect_unix(c.path);
    ASSERT_FALSE(k.has_value()) << c.name;
    EXPECT_EQ(k.error(), c.connect_err) << c.name;
  }
  // A NUL must not cut the path short and reach "<dir>/a".
  auto real = listen_unix(m_dir + "/a");
  ASSERT_TRUE(real.has_value());
  EXPECT_FALSE(connect_unix(m_dir + "/a\0b"s).has_value());
}

TEST_F(UnixSocket, StaleSocketFileRefusesConnection) {
  const std::string path = m_dir + "/stale.sock";
  { ASSERT_TRUE(listen_unix(path).has_value()); }  // closed: the file stays behind
  auto k = connect_unix(path);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error(), ECONNREFUSED);
}

// The owner of a loopback connection's other end, whichever side asks and whoever owns it.
TEST(PeerUid, NamesTheOwnerOfTheOtherEnd) {
  const unsigned me = ::geteuid();
  {
    Pair p = connected_pair();
    EXPECT_EQ(loopback_peer_uid(p.client.get()), me);
    EXPECT_EQ(loopback_peer_uid(p.server.get()), me);
    EXPECT_TRUE(peer_is_this_user(p.server.get()));
    int raw[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw), 0);
    Fd a(raw[0]), b(raw[1]);
    EXPECT_EQ(loopback_peer_uid(a.get()), std::nullopt) << "not a TCP connection";
    EXPECT_FALSE(peer_is_this_user(a.get()));
  }
  if (!testing::can_switch_user()) GTEST_SKIP() << testing::kNeedsRoot;

  // Another user listens; this one connects, before and after the connection is taken.
  testing::Cue take_it;
  testing::AsOtherUser listener([&take_it](int report) {
    auto l = listen_loopback(0);
    if (!l) return;
    (void)write_all(report, std::string(reinterpret_cast<const char*>(&l->port), 2));
    if (!take_it.wait()) return;
    auto conn = accept_connection(l->fd.get(), 5000ms);
    if (!conn) return;
    (void)write_all(report, "1");
    (void)read_to_end(conn->get(), 16);
  });
  const std::string port = listener.read(2);
  ASSERT_EQ(port.size(), 2u);
  auto client = connect_loopback(*reinterpret_cast<const std::uint16_t*>(port.data()), 2000ms);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(loopback_peer_uid(client->get()), testing::kNobody) << "not yet accepted";
  take_it.give();
  ASSERT_EQ(listener.read(1), "1");
  EXPECT_EQ(loopback_peer_uid(client->get()), testing::kNobody) << "accepted";
  EXPECT_FALSE(peer_is_this_user(client->get()));
  client->reset();

  // This one listens; another user connects.
  auto l = listen_loopback(0);
  ASSERT_TRUE(l.has_value());
  testing::AsOtherUser connector([port = l->port](int) {
    auto c = connect_loopback(port, 2000ms);
    if (c) (void)read_to_end(c->get(), 16);
  });
  auto conn = accept_connection(l->fd.get(), 5000ms);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(loopback_peer_uid(conn->get()), testing::kNobody);
  EXPECT_FALSE(peer_is_this_user(conn->get()));
}

// Who owns the other end, in the situations a loopback server and its clients meet, read from the
// kernel's table and from the /proc files alike. Only a socket that a process still holds names
// its owner: once its process has closed it, the kernel names root, which must not pass for this
// user when the program runs as root.
TEST(PeerUid, OnlyASocketAProcessHoldsNamesItsOwner) {
  const unsigned me = ::geteuid();
  enum class Owner { Me, OtherUser, Unknown };
  const auto check = [me](const std::string& name, int asked, Owner owner) {
    const std::optional<unsigned> expected =
        owner == Owner::Me ? std::optional(me)
                           : (owner == Owner::OtherUser ? std::optional(testing::kNobody) : std::nullopt);
    EXPECT_EQ(loopback_peer_uid(asked, SocketTable::Ask), expected) << name;
    EXPECT_EQ(loopback_peer_uid(asked, SocketTable::ProcFiles), expected) << name << ", read from /proc";
    EXPECT_EQ(peer_is_this_user(asked), owner == Owner::Me) << name;
  };

  // This user on both ends: a client and, once accepted, the server's side, with what each did.
  enum class Side { Server, Client };
  struct Own {
    std::string name;
    std::function<void(Fd& client)> before_accept;
    bool accept;
    std::function<void(Fd& client, Fd& server)> after_accept;
    Side asked;
    Owner owner;
  };
  const auto send_and_close = [](Fd& client) {
    (void)write_all(client.get(), "hello");
    client.reset();
  };
  const std::vector<Own> own = {
      {"a client that holds its socket", {}, true, {}, Side::Server, Owner::Me},
      {"a client that sent and closed before the accept", send_and_close, true, {}, Side::Server, Owner::Unknown},
      // It sent its request and waits for the answer (fin-wait), as `nc -N` does.
      {"a client that shut down its writing", {}, true, [](Fd& c, Fd&) { ::shutdown(c.get(), SHUT_WR); },
       Side::Server, Owner::Me},
      {"a client that shut down its writing before the accept", [](Fd& c) { ::shutdown(c.get(), SHUT_WR); }, true,
       {}, Side::Server, Owner::Me},
      {"a client that holds its socket after the server ended its writing (close-wait)", {}, true,
       [](Fd&, Fd& server) { ::shutdown(server.get(), SHUT_WR); }, Side::Server, Owner::Me},
      {"a server that has not yet accepted", {}, false, {}, Side::Client, Owner::Me},
      {"a server that accepted and closed", {}, true, [](Fd&, Fd& server) { server.reset(); }, Side::Client,
       Owner::Unknown},
  };
  for (const Own& row : own) {
    auto l = listen_loopback(0);
    ASSERT_TRUE(l.has_value());
    Fd client = connect_loopback(l->port, 2000ms).value();
    if (row.before_accept) row.before_accept(client);
    Fd server;
    if (row.accept) server = accept_connection(l->fd.get(), 2000ms).value();
    if (row.after_accept) row.after_accept(client, server);
    check(row.name, row.asked == Side::Server ? server.get() : client.get(), row.owner);
  }

  if (!testing::can_switch_user()) GTEST_SKIP() << "the other user's rows " << testing::kNeedsRoot;
  // Another user on one end: what its process did, as it reports back.
  struct Other {
    std::string name;
    std::function<void(Fd& conn, int report)> client;  // connected to a listener of ours
    Owner owner;
  };
  const std::vector<Other> other = {
      {"another user's client that holds its socket",
       [](Fd& conn, int report) {
         (void)write_all(report, "1");
         (void)set_receive_timeout(conn.get(), 10000ms);
         (void)read_to_end(conn.get(), 16);
       },
       Owner::OtherUser},
      {"another user's client that shut down its writing and waits",
       [](Fd& conn, int report) {
         (void)write_all(conn.get(), "code=FROM-NOBODY");
         ::shutdown(conn.get(), SHUT_WR);
         (void)write_all(report, "1");
         (void)set_receive_timeout(conn.get(), 10000ms);
         (void)read_to_end(conn.get(), 16);
       },
       Owner::OtherUser},
      {"another user's client that sent and closed before the accept",
       [](Fd& conn, int report) {
         (void)write_all(conn.get(), "code=FROM-NOBODY");
         conn.reset();
         (void)write_all(report, "1");
       },
       Owner::Unknown},
  };
  for (const Other& row : other) {
    auto l = listen_loopback(0);
    ASSERT_TRUE(l.has_value());
    testing::AsOtherUser child([port = l->port, &row](int report) {
      auto c = connect_loopback(port, 2000ms);
      if (!c) return;
      (void)write_all(report, port_report(c->get()));
      row.client(*c, report);
    });
    const std::string client_port = child.read(5);
    ASSERT_EQ(client_port.size(), 5u) << row.name;
    ASSERT_EQ(child.read(1), "1") << row.name;
    if (row.owner == Owner::Unknown) {
      ASSERT_TRUE(closing_acknowledged(l->port, static_cast<std::uint16_t>(std::stoul(client_port)))) << row.name;
    }
    Fd server = accept_connection(l->fd.get(), 2000ms).value();
    check(row.name, server.get(), row.owner);
  }
  // A client of another user's listener, before that user accepts it.
  testing::Cue done;
  testing::AsOtherUser listener([&done](int report) {
    auto l = listen_loopback(0);
    if (!l) return;
    (void)write_all(report, std::string(reinterpret_cast<const char*>(&l->port), 2));
    (void)done.wait();
  });
  const std::string port = listener.read(2);
  ASSERT_EQ(port.size(), 2u);
  Fd client = connect_loopback(*reinterpret_cast<const std::uint16_t*>(port.data()), 2000ms).value();
  check("a server of another user that has not yet accepted", client.get(), Owner::OtherUser);
  done.give();
}

// The door: another user's connection is closed unread; a connection is handed out once it has
// sent its first bytes, at most `max_waiting` at a time (the others wait at the door for a place),
// and each carries the deadline for its head.
TEST(Door, LetsInThisUserOnlyAndBoundsTheWaiting) {
  auto l = listen_loopback(0);
  ASSERT_TRUE(l.has_value());
  const std::uint16_t port = l->port;
  Door door(std::move(l->fd), DoorLimits{2, 5000ms});

  if (testing::can_switch_user()) {
    const auto start = Clock::now();
    std::future<testing::Met> other =
        std::async(std::launch::async, [port] { return testing::other_user_client(port, "hello"); });
    auto none = door.accept(1000ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), EAGAIN);
    const testing::Met met = other.get();
    EXPECT_TRUE(met.connected);
    EXPECT_EQ(met.received, "");
    EXPECT_LT(Clock::now() - start, 3s);
  }

  const auto speaking = [port] {
    Fd c = connect_loopback(port, 2000ms).value();
    EXPECT_TRUE(write_all(c.get(), "h").has_value());
    return c;
  };
  std::vector<Fd> clients;
  std::vector<Admitted> waiting;
  for (int i = 0; i < 2; ++i) {
    const auto before = Clock::now();
    clients.push_back(speaking());
    auto admitted = door.accept(2000ms);
    ASSERT_TRUE(admitted.has_value());
    EXPECT_GE(admitted->head_deadline(), before + 5000ms);
    EXPECT_LE(admitted->head_deadline(), Clock::now() + 5000ms);
    waiting.push_back(std::move(*admitted));
  }
  // A third waits at the door while two wait for their heads, and is handed out when a head is in.
  clients.push_back(speaking());
  auto held = door.accept(300ms);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), EAGAIN);
  waiting[0].head_read();
  Fd taken = waiting[0].take();
  EXPECT_TRUE(taken.valid());
  auto third = door.accept(2000ms);
  ASSERT_TRUE(third.has_value());
  char byte;
  EXPECT_EQ(::recv(third->get(), &byte, 1, MSG_DONTWAIT), 1) << "the third's own byte";
  // A connection that ends before its head gives its place back too.
  clients.push_back(speaking());
  EXPECT_FALSE(door.accept(300ms).has_value());
  third = std::unexpected(0);
  EXPECT_TRUE(door.accept(2000ms).has_value());
}

// Connections that send nothing get no thread: they wait at the door for their first bytes, for
// `first_byte_time` at most, and when more than `max_silent` wait, the one silent longest is
// closed to make room. One that speaks is handed out whatever the silent ones do.
TEST(Door, SilentConnectionsCannotHoldItShut) {
  auto l = listen_loopback(0);
  ASSERT_TRUE(l.has_value());
  const std::uint16_t port = l->port;
  Door door(std::move(l->fd), DoorLimits{2, 5000ms, 3, 800ms});
  const auto closed_within = [](Fd& fd, std::chrono::milliseconds limit) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0;
  };
  const auto start = Clock::now();
  std::vector<Fd> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(connect_loopback(port, 2000ms).value());
  EXPECT_FALSE(door.accept(100ms).has_value()) << "a silent connection is not handed out";
  // Five for three places: the two oldest made room.
  EXPECT_TRUE(closed_within(silent[0], 100ms));
  EXPECT_TRUE(closed_within(silent[1], 100ms));
  if (Clock::now() - start < 600ms) {
    EXPECT_FALSE(closed_within(silent[2], 0ms)) << "the newer ones wait for their bytes";
  }
  // One that speaks, among them, is handed out at once.
  Fd speaker = connect_loopback(port, 2000ms).value();
  ASSERT_TRUE(write_all(speaker.get(), "token\n").has_value());
  auto admitted = door.accept(1000ms);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(test_support::remote_port_of(admitted->get()), test_support::local_port_of(speaker.get()));
  // The silent ones' time for their first bytes runs out (the door looks while it waits).
  EXPECT_FALSE(door.accept(1200ms).has_value());
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(closed_within(silent[i], 100ms)) << i;
  // A late byte is too late; bytes in time are not.
  Fd late = connect_loopback(port, 2000ms).value();
  Fd in_time = connect_loopback(port, 2000ms).value();
  EXPECT_FALSE(door.accept(300ms).has_value());
  ASSERT_TRUE(write_all(in_time.get(), "x").has_value());
  EXPECT_TRUE(door.accept(1000ms).has_value());
  EXPECT_FALSE(door.accept(600ms).has_value());
  (void)write_all(late.get(), "x");
  EXPECT_TRUE(closed_within(late, 500ms));
}

// A sender that closes at once has left by the time the door takes its connection: its owner can no
// longer be read (the kernel names root), so the door refuses it, as root and as any other user.
TEST(Door, RefusesAPeerWhoseOwnerIsUncertain) {
  struct Row {
    std::string name;
    bool other_user;
    bool closes_at_once;
    bool let_in;
  };
  const std::vector<Row> rows = {
      {"this user, holding on", false, false, true},
      {"this user, sent and closed at once", false, true, false},
      {"another user, holding on", true, false, false},
      {"another user, sent and closed at once", true, true, false},
  };
  for (const Row& row : rows) {
    if (row.other_user && !testing::can_switch_user()) continue;  // needs root, see below
    auto l = listen_loopback(0);
    ASSERT_TRUE(l.has_value());
    const std::uint16_t port = l->port;
    Door door(std::move(l->fd), DoorLimits{4, 5000ms});
    const auto client = [&row, port](int report) {
      auto c = connect_loopback(port, 2000ms);
      if (!c) return;
      (void)write_all(report, port_report(c->get()));
      (void)write_all(c->get(), "hello\n");
      if (row.closes_at_once) c->reset();
      (void)write_all(report, "1");
      if (c->valid()) {
        (void)set_receive_timeout(c->get(), 5000ms);
        (void)read_to_end(c->get(), 16);
      }
    };
    std::unique_ptr<testing::AsOtherUser> other;
    std::optional<Fd> own;
    std::uint16_t client_port = 0;
    if (row.other_user) {
      other = std::make_unique<testing::AsOtherUser>(client);
      const std::string reported = other->read(5);
      ASSERT_EQ(reported.size(), 5u) << row.name;
      client_port = static_cast<std::uint16_t>(std::stoul(reported));
      ASSERT_EQ(other->read(1), "1") << row.name;
    } else {
      auto c = connect_loopback(port, 2000ms);
      ASSERT_TRUE(c.has_value());
      client_port = test_support::local_port_of(c->get());
      ASSERT_TRUE(write_all(c->get(), "hello\n").has_value());
      if (!row.closes_at_once) own = std::move(*c);
    }
    if (row.closes_at_once) {
      ASSERT_TRUE(closing_acknowledged(port, client_port)) << row.name;
    }
    auto admitted = door.accept(500ms);
    EXPECT_EQ(admitted.has_value(), row.let_in) << row.name;
    if (admitted) {
      char line[6];
      EXPECT_EQ(::recv(admitted->get(), line, sizeof line, MSG_WAITALL), 6) << row.name;
    }
  }
  if (!testing::can_switch_user()) GTEST_SKIP() << "the other user's rows " << testing::kNeedsRoot;
}

// Everything waiting is taken at once and the owners asked for together, more of them than one
// question to the kernel carries: each connection keeps its own owner, this user's are let in in
// their order, the others' closed.
TEST(Door, TellsApartAWholeQueueOfConnections) {
  auto l = listen_loopback(0);
  ASSERT_TRUE(l.has_value());
  const std::uint16_t port = l->port;
  Door door(std::move(l->fd), DoorLimits{1000, 5000ms, 1000, 5000ms});
  constexpr int kOthers = 70;
  constexpr int kOwn = 100;
  std::unique_ptr<testing::AsOtherUser> other;
  if (testing::can_switch_user()) {
    other = std::make_unique<testing::AsOtherUser>([port](int report) {
      std::vector<Fd> conns;
      for (int i = 0; i < kOthers; ++i) {
        if (auto c = connect_loopback(port, 2000ms)) conns.push_back(std::move(*c));
      }
      (void)write_all(report, "1");
      int closed = 0;
      for (Fd& c : conns) {
        (void)set_receive_timeout(c.get(), 5000ms);
        char byte;
        if (::recv(c.get(), &byte, 1, 0) <= 0 && errno != EAGAIN) ++closed;
      }
      (void)write_all(report, std::to_string(closed));
    });
    ASSERT_EQ(other->read(1), "1");
  }
  std::vector<Fd> own;
  std::vector<std::uint16_t> own_ports;
  for (int i = 0; i < kOwn; ++i) {
    own.push_back(connect_loopback(port, 2000ms).value());
    ASSERT_TRUE(write_all(own.back().get(), "h").has_value());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(own.back().get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    own_ports.push_back(ntohs(local.sin_port));
  }
  for (int i = 0; i < kOwn; ++i) {
    auto admitted = door.accept(2000ms);
    ASSERT_TRUE(admitted.has_value()) << "connection " << i;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(::getpeername(admitted->get(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), own_ports[i]) << "connection " << i;
  }
  EXPECT_FALSE(door.accept(300ms).has_value()) << "nobody else is let in";
  if (!other) GTEST_SKIP() << "the other user's connections " << testing::kNeedsRoot;
  EXPECT_EQ(other->rest(10s), std::to_string(kOthers)) << "the other user's connections are closed";
}

} // namespace
} // namespace lunso::base
