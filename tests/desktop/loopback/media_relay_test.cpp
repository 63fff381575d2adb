// The media relay on the relay server's port. The server, its token and its locator live for the
// whole process, so one workspace and one harness serve every test here.
#include "desktop/loopback/media_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/loopback/embed_relay.h"
#include "desktop/loopback/media_scheme.h"
#include "desktop/windows/opened.h"
#include "desktop/loopback/relay_test_support.h"
#include "desktop/vault/vault_state.h"
#include "desktop/vault/vault_test_support.h"
#include "dispatch/headless_app.h"
#include "support/swap_loop.h"

namespace lunso::media_relay {
namespace {

using lunso::testing::body_of;
using lunso::testing::connect_to;
using lunso::testing::head_of;
using lunso::testing::read_all;
using lunso::testing::round_trip;

constexpr std::uint64_t k20MiB = 20'971'520;
constexpr std::uint64_t k4MiB = 4'194'304;
// Sun, 06 Nov 1994 08:49:37 GMT, and a nanosecond past it.
constexpr timespec kDated{784111777, 0};
constexpr timespec kDatedAndANanosecond{784111777, 1};
constexpr std::string_view kDatedText = "Sun, 06 Nov 1994 08:49:37 GMT";

void set_mtime(const std::string& path, timespec mtime) {
  const timespec times[2] = {mtime, mtime};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string big_content() {
  std::string big(k20MiB, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  return big;
}

class MediaRelay : public ::testing::Test {
 protected:
  struct World {
    std::unique_ptr<lunso::testing::TempDir> tmp = std::make_unique<lunso::testing::TempDir>();
    std::string root;
    std::string outside;
    std::shared_ptr<opened::Opened> opened = std::make_shared<opened::Opened>();
    dispatch::Harness harness{[](dispatch::Dispatcher& d) { register_commands(d); }};
  };
  // Never destroyed: the relay's locator holds its application to the end of the process.
  static World& world() {
    static World* w = [] {
      auto* w = new World;
      w->root = w->tmp->path() + "/ws";
      w->outside = w->tmp->path() + "/outside";
      lunso::testing::make_dir(w->root);
      lunso::testing::make_dir(w->root + "/Attachments");
      lunso::testing::make_dir(w->root + "/dir.mp4");
      lunso::testing::make_dir(w->outside);
      lunso::testing::write_file(w->root + "/Attachments/clip one.mp4", "0123456789");
      lunso::testing::write_file(w->root + "/notes.md", "# secret");
      lunso::testing::write_file(w->root + "/secret.md", "# secret");
      lunso::testing::write_file(w->root + "/empty.mp3", "");
      lunso::testing::write_file(w->root + "/big.mp4", big_content());
      lunso::testing::write_file(w->root + "/dated.mp4", "0123456789");
      lunso::testing::write_file(w->outside + "/away.mp4", "away");
      lunso::testing::write_file(w->outside + "/song.ogg", "ogg-bytes");
      lunso::testing::write_file(w->root + "/race.mp4", "inside");
      lunso::testing::write_file(w->outside + "/secret.mp4", "outside-secret");
      EXPECT_EQ(::symlink((w->outside + "/secret.mp4").c_str(), (w->root + "/race.mp4.swap").c_str()), 0);
      EXPECT_EQ(::symlink((w->outside + "/away.mp4").c_str(), (w->root + "/link.mp4").c_str()), 0);
      EXPECT_EQ(::mkfifo((w->root + "/pipe.mp4").c_str(), 0600), 0);
      // Changed long ago, so that every answer carries its date.
      for (const char* name : {"Attachments/clip one.mp4", "empty.mp3", "big.mp4", "dated.mp4"}) {
        set_mtime(w->root + "/" + name, kDated);
      }
      set_mtime(w->outside + "/song.ogg", kDated);
      vault::VaultConfig config;
      config.wiki_root = w->tmp->path() + "/wiki";
      config.sources_root = w->tmp->path();
      config.workspace = "ws";
      w->harness.app().state().manage(std::make_shared<vault::VaultState>(w->tmp->path() + "/desktop.json", config));
      w->harness.app().state().manage(w->opened);
      return w;
    }();
    return *w;
  }

  // The files go; the application stays for the relay's locator.
  static void TearDownTestSuite() { world().tmp.reset(); }

  // The base address from the command: "http://127.0.0.1:{port}/media/{token}/".
  static std::string base() {
    auto reply = world().harness.call("media_relay");
    const auto* json = std::get_if<shell::Json>(&reply);
    EXPECT_TRUE(json && json->is_string());
    return json && json->is_string() ? json->get<std::string>() : std::string();
  }
  static std::uint16_t port() { return embed_relay::PORT.get().value_or(0); }
  static std::string token() {
    const std::string b = base();
    return b.substr(b.find("/media/") + 7, 32);
  }
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  static std::string get(const std::string& target, const std::string& more = "", const std::string& method = "GET") {
    return round_trip(port(), method + " " + target + " HTTP/1.1\r\n" + host() + more + "\r\n");
  }
  static std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
  // The extra lines of an answer from the file `path`, followed by its version's.
  static std::vector<std::string> versioned(const std::string& path, std::vector<std::string> extra) {
    struct stat file {};
    EXPECT_EQ(::stat(path.c_str(), &file), 0) << path;
    extra.push_back("ETag: " + media::validators_of(file, std::chrono::system_clock::now()).etag);
    extra.push_back("Last-Modified: " + std::string(kDatedText));
    return extra;
  }
};

TEST_F(MediaRelay, NoTokenBeforeTheFirstCommand) {
  const auto p = embed_relay::PORT.get();
  ASSERT_TRUE(p.has_value());
  // Right or wrong, no token passes while none has been made; once made, only it passes.
  const std::string guess(32, '0');
  EXPECT_EQ(status_line(get("/media/" + guess + "/Attachments/clip%20one.mp4")), "HTTP/1.1 403 Forbidden");
  const std::string b = base();
  EXPECT_EQ(b, "http://127.0.0.1:" + std::to_string(*p) + "/media/" + token() + "/");
  EXPECT_EQ(token().size(), 32u);
  EXPECT_EQ(base(), b);
}

TEST_F(MediaRelay, Refusals) {
  const std::string t = token();
  std::string off_by_one = t;
  off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
  const std::string key = [] {
    auto& w = world();
    EXPECT_TRUE(w.opened->hand_over(w.outside + "/song.ogg"));
    auto taken = w.opened->take({});
    return taken.empty() ? std::string() : taken.front().key;
  }();
  const std::string good = "/media/" + t + "/";
  const struct {
    std::string request;  // the whole head
    std::string status;
  } cases[] = {
      {"POST " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host(), "405 Method Not Allowed"},
      // A request line is "method target version" and nothing else, before anything else is judged.
      {"GET " + good + "Attachments/clip%20one.mp4\r\n" + host(), "400 Bad Request"},
      {"POST " + good + "Attachments/clip%20one.mp4\r\n" + host(), "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 \r\n" + host(), "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1 x\r\n" + host(), "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 http/1.1\r\n" + host(), "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1\r\n" + host(), "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1\n" + host(), "400 Bad Request"},
      {"G(T " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host(), "400 Bad Request"},
      {"GET " + good + "Attachments/clip\x01one.mp4 HTTP/1.1\r\n" + host(), "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host() + "Bad line\r\n", "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host() + "Origin: null\r\n", "403 Forbidden"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) + "\r\n",
       "403 Forbidden"},
      // A header two readers may take apart differently, given twice: refused whole.
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host() + "Host: 127.0.0.2\r\n", "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host() + host(), "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host() + "Origin: a\r\nOrigin: a\r\n",
       "400 Bad Request"},
      {"GET " + good + "Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host() + "Range: bytes=0-1\r\nrange: bytes=5-9\r\n",
       "400 Bad Request"},
      {"GET /media/" + off_by_one + "/Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host(), "403 Forbidden"},
      {"GET /media/" + t.substr(1) + "/Attachments/clip%20one.mp4 HTTP/1.1\r\n" + host(), "403 Forbidden"},
      {"GET /media/" + t + " HTTP/1.1\r\n" + host(), "403 Forbidden"},
      {"GET " + good + "x%4.mp4 HTTP/1.1\r\n" + host(), "400 Bad Request"},
      {"GET " + good + "notes.md HTTP/1.1\r\n" + host(), "403 Forbidden"},
      {"GET " + good + "missing.mp4 HTTP/1.1\r\n" + host(), "404 Not Found"},
      {"GET " + good + "..%2Fws%2FAttachments%2Fclip%20one.mp4 HTTP/1.1\r\n" + host(), "403 Forbidden"},
      {"GET " + good + "link.mp4 HTTP/1.1\r\n" + host(), "403 Forbidden"},
      {"GET " + good + "secret.md%00.mp4 HTTP/1.1\r\n" + host(), "404 Not Found"},
      {"GET " + good + "dir.mp4 HTTP/1.1\r\n" + host(), "404 Not Found"},
      {"GET " + good + "pipe.mp4 HTTP/1.1\r\n" + host(), "404 Not Found"},
      {"GET " + good + "ext:%2Fnowhere%2Fa.mp4 HTTP/1.1\r\n" + host(), "404 Not Found"},
  };
  for (const auto& c : cases) {
    const std::string got = round_trip(port(), c.request + "\r\n");
    EXPECT_EQ(head_of(got), response_head(std::stoi(c.status), {}, 0)) << c.request;
    EXPECT_EQ(status_line(got), "HTTP/1.1 " + c.status) << c.request;
    EXPECT_EQ(body_of(got), "") << c.request;
  }

  std::string got = get(good + "Attachments/clip%20one.mp4?v=2");
  EXPECT_EQ(head_of(got), response_head(200, versioned(world().root + "/Attachments/clip one.mp4", {"Content-Type: video/mp4"}), 10));
  EXPECT_EQ(body_of(got), "0123456789");
  got = get(good + key);
  EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(got), "ogg-bytes");
  got = get(good + "empty.mp3");
  EXPECT_EQ(head_of(got), response_head(200, versioned(world().root + "/empty.mp3", {"Content-Type: audio/mpeg"}), 0));
  got = get(good + "empty.mp3", "Range: bytes=0-\r\n");
  EXPECT_EQ(head_of(got), response_head(416, {"Content-Range: bytes */0"}, 0));
}

TEST_F(MediaRelay, RangesOfALargeFile) {
  const std::string target = "/media/" + token() + "/big.mp4";
  const std::string big = big_content();
  const std::string file = world().root + "/big.mp4";
  // Requests that leave the end open get the file to its end, past the cap; a closed range is
  // capped.
  std::string got = get(target);
  EXPECT_EQ(head_of(got), response_head(200, versioned(file, {"Content-Type: video/mp4"}), k20MiB));
  EXPECT_TRUE(body_of(got) == big);
  got = get(target, "Range: bytes=100-\r\n");
  EXPECT_EQ(head_of(got), response_head(206, versioned(file, {"Content-Type: video/mp4", "Content-Range: bytes 100-20971519/20971520"}),
                                        k20MiB - 100));
  EXPECT_TRUE(body_of(got) == big.substr(100));
  got = get(target, "Range: bytes=0-20971519\r\n");
  EXPECT_EQ(head_of(got),
            response_head(206, versioned(file, {"Content-Type: video/mp4", "Content-Range: bytes 0-8388607/20971520"}),
                          8'388'608));
  EXPECT_TRUE(body_of(got) == big.substr(0, 8'388'608));

  got = get(target, "", "HEAD");
  EXPECT_EQ(got, response_head(200, versioned(file, {"Content-Type: video/mp4"}), k20MiB));
  got = get(target, "Range: bytes=-0\r\n", "HEAD");
  EXPECT_EQ(got, response_head(416, {"Content-Range: bytes */20971520"}, 0));

  // Two "range" headers are refused whole; of a list of ranges the first counts only.
  got = get(target, "Range: bytes=0-1\r\nrange:  bytes=100-109,0-5 \r\n");
  EXPECT_EQ(got, response_head(400, {}, 0));
  got = get(target, "range:  bytes=100-109,0-5 \r\n");
  EXPECT_EQ(head_of(got), response_head(206, versioned(file, {"Content-Type: video/mp4", "Content-Range: bytes 100-109/20971520"}), 10));
  EXPECT_EQ(body_of(got), big.substr(100, 10));
  got = get(target, "Range: bytes=-5\r\n");
  EXPECT_EQ(body_of(got), big.substr(k20MiB - 5));
}

std::string header_value(const std::string& answer, std::string_view name) {
  const std::string head = head_of(answer);
  const auto at = head.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// A resuming client names the version it has (If-Range): its range is sent only from that
// version, anything else gets the whole file. The file's version is told by a strong entity tag
// and, for a file last changed in a second that is over, the date.
TEST_F(MediaRelay, RangesFromTheVersionTheClientHas) {
  const std::string target = "/media/" + token() + "/dated.mp4";
  const std::string first = get(target, "Range: bytes=2-5\r\n");
  const std::string etag = header_value(first, "ETag");
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << head_of(first);
  const std::string last_modified = "Last-Modified: " + std::string(kDatedText);
  const std::string part = response_head(
      206, {"Content-Type: video/mp4", "Content-Range: bytes 2-5/10", "ETag: " + etag, last_modified}, 4);
  const std::string whole = response_head(200, {"Content-Type: video/mp4", "ETag: " + etag, last_modified}, 10);
  EXPECT_EQ(first, part + "2345");

  const std::string inner = etag.substr(1, etag.size() - 2);
  const struct {
    std::string more;  // header lines
    std::string method;
    std::string answer;
  } cases[] = {
      {"Range: bytes=2-5\r\nIf-Range: " + etag + "\r\n", "GET", part + "2345"},
      {"If-Range: \"x\"\r\nRange: bytes=2-5\r\nIf-Range: " + etag + "\r\n", "GET", part + "2345"},
      {"Range: bytes=2-5\r\nIf-Range: " + std::string(kDatedText) + "\r\n", "GET", part + "2345"},
      {"Range: bytes=2-5\r\nIf-Range: \"x\"\r\n", "GET", whole + "0123456789"},
      {"Range: bytes=2-5\r\nIf-Range: W/" + etag + "\r\n", "GET", whole + "0123456789"},
      {"Range: bytes=2-5\r\nIf-Range: " + inner + "\r\n", "GET", whole + "0123456789"},
      {"Range: bytes=2-5\r\nIf-Range: \"" + inner + "x\"\r\n", "GET", whole + "0123456789"},
      {"Range: bytes=2-5\r\nIf-Range: Sun, 06 Nov 1994 08:49:38 GMT\r\n", "GET", whole + "0123456789"},
      {"Range: bytes=2-5\r\nIf-Range: Sunday, 06-Nov-94 08:49:37 GMT\r\n", "GET", whole + "0123456789"},
      {"Range: bytes=2-5\r\nIf-Range: \r\n", "GET", whole + "0123456789"},
      {"Range: bytes=2-5\r\nIf-Range: \"x\"\r\n", "HEAD", whole},
      {"If-Range: \"x\"\r\n", "GET", whole + "0123456789"},
      // A Range that names the unit but is not a range set is refused, not ignored.
      {"Range: bytes = 2-5\r\n", "GET", response_head(416, {"Content-Range: bytes */10"}, 0)},
      {"Range: bytes =2-5\r\n", "GET", response_head(416, {"Content-Range: bytes */10"}, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(get(target, c.more, c.method), c.answer) << c.method << " " << c.more;

  // Another version of the file: moved in with the same size and time, or touched within the same
  // second. A tag of the version before no longer matches.
  const std::string dated = world().root + "/dated.mp4";
  const std::string other = world().root + "/dated.new";
  lunso::testing::write_file(other, "abcdefghij");
  set_mtime(other, kDated);
  ASSERT_EQ(::rename(other.c_str(), dated.c_str()), 0);
  std::string got = get(target, "Range: bytes=2-5\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(body_of(got), "abcdefghij") << head_of(got);
  const std::string moved_in = header_value(got, "ETag");
  EXPECT_NE(moved_in, etag);
  set_mtime(dated, kDatedAndANanosecond);
  got = get(target, "Range: bytes=2-5\r\nIf-Range: " + moved_in + "\r\n");
  EXPECT_EQ(body_of(got), "abcdefghij") << head_of(got);
  EXPECT_NE(header_value(got, "ETag"), moved_in);
  got = get(target, "Range: bytes=2-5\r\nIf-Range: " + header_value(got, "ETag") + "\r\n");
  EXPECT_EQ(body_of(got), "cdef") << head_of(got);
  // Rewritten in place at the same size, its modification time put back (as a copy that keeps
  // times does): only the change time tells the versions apart.
  const std::string touched = header_value(got, "ETag");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    base::Fd in_place(::open(dated.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(in_place.valid());
    ASSERT_TRUE(base::write_all(in_place.get(), "ABCDEFGHIJ").has_value());
  }
  set_mtime(dated, kDatedAndANanosecond);
  got = get(target, "Range: bytes=2-5\r\nIf-Range: " + touched + "\r\n");
  EXPECT_EQ(body_of(got), "ABCDEFGHIJ") << "new bytes spliced onto an old copy: " << head_of(got);
  EXPECT_NE(header_value(got, "ETag"), touched);

  // A file whose second of change is not over has no date yet: a date cannot tell two versions of
  // one second apart. (Dated an hour ahead here, so that the second cannot pass during the test.)
  lunso::testing::write_file(world().root + "/fresh.mp4", "fresh");
  set_mtime(world().root + "/fresh.mp4", timespec{::time(nullptr) + 3600, 0});
  got = get("/media/" + token() + "/fresh.mp4");
  EXPECT_EQ(header_value(got, "Last-Modified"), "") << head_of(got);
  EXPECT_NE(header_value(got, "ETag"), "") << head_of(got);
}

// A request the relay does not read whole (a head past its limit, a body) is read away before the
// connection closes: the client gets the whole answer and then the end of the stream, never a
// reset that throws away what it has not read yet.
TEST_F(MediaRelay, AnswersArriveWholeWhenTheRequestWasNotReadWhole) {
  const std::string big = big_content();
  const std::string good = "/media/" + token() + "/";
  const std::string four = "Range: bytes=0-4194303\r\n";
  const std::string four_head = response_head(
      206, versioned(world().root + "/big.mp4", {"Content-Type: video/mp4", "Content-Range: bytes 0-4194303/20971520"}),
      k4MiB);
  const struct {
    std::string name;
    std::string request;
    std::string answer_head;
    std::uint64_t body;  // bytes of big.mp4
  } cases[] = {
      // Not judged at all: what stands past the cut would go unseen.
      {"head past its limit", "GET " + good + "big.mp4 HTTP/1.1\r\n" + host() + four + "X-Long: " +
           std::string(20000, 'a') + "\r\n\r\n", embed_relay::too_long_answer(), 0},
      {"an Origin past the cut", "GET " + good + "big.mp4 HTTP/1.1\r\n" + host() + four + "X-Pad: " +
           std::string(16800, 'a') + "\r\nOrigin: http://evil.example\r\n\r\n", embed_relay::too_long_answer(), 0},
      {"body", "GET " + good + "big.mp4 HTTP/1.1\r\n" + host() + four + "Content-Length: 65536\r\n\r\n" +
           std::string(65536, 'b'), four_head, k4MiB},
      {"refused, with a body", "POST " + good + "big.mp4 HTTP/1.1\r\n" + host() +
           "Content-Length: 400000\r\n\r\n" + std::string(400000, 'b'), response_head(405, {}, 0), 0},
  };
  for (const auto& c : cases) {
    const auto got = lunso::testing::send_then_read(port(), c.request);
    if (!got) {
      ADD_FAILURE() << c.name << ": " << got.error();
      continue;
    }
    EXPECT_EQ(head_of(*got), c.answer_head) << c.name;
    EXPECT_EQ(got->size(), c.answer_head.size() + c.body) << c.name;
    EXPECT_TRUE(body_of(*got) == big.substr(0, c.body)) << c.name;
  }
}

// A writer in the workspace swaps the file with a link to an outside file over and over: whichever
// the request meets, it is served from inside or refused, never from outside.
TEST_F(MediaRelay, FileSwappedForALinkOut) {
  const std::string target = "/media/" + token() + "/race.mp4";
  test_support::SwapLoop swap(world().root + "/race.mp4", world().root + "/race.mp4.swap");
  std::map<std::string, int> answers;
  test_support::repeat_for(std::chrono::milliseconds(1000), [&] {
    const std::string got = get(target);
    ++answers[status_line(got) + " " + body_of(got)];
  });
  swap.stop();
  ASSERT_EQ(swap.error(), 0);
  EXPECT_EQ(answers["HTTP/1.1 200 OK outside-secret"], 0);
  EXPECT_GT(answers["HTTP/1.1 200 OK inside"], 0);
}

// A client that asks for a large file and reads nothing keeps its answer in progress.
base::Fd slow_reader(std::uint16_t port, const std::string& request) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(base::write_all(fd.get(), request).has_value());
  return fd;
}

TEST_F(MediaRelay, NinthAnswerGetsServiceUnavailable) {
  const std::string request = "GET /media/" + token() + "/big.mp4 HTTP/1.1\r\n" + host() + "\r\n";
  std::vector<base::Fd> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(slow_reader(port(), request));
  for (int i = 0; i < 500 && MEDIA.load() != 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(MEDIA.load(), 8u);
  EXPECT_EQ(round_trip(port(), request), response_head(503, {"Retry-After: 1"}, 0));
  // Media answers leave the server's own count: the embed page is still served.
  EXPECT_EQ(embed_relay::WORKERS.load(), 0u);
  const std::string page = round_trip(port(), "GET /youtube?id=abcDEF12_-x HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  slow.clear();  // the peers go away: the answers end and give their count back
  for (int i = 0; i < 500 && MEDIA.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(MEDIA.load(), 0u);
}

} // namespace
} // namespace lunso::media_relay
