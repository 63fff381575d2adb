/*
 * Checks how one running instance per executable path is kept, and how a later launch passes its
 * file and tokens to the first. A guard's claim takes a lock file and binds a socket beside it; a
 * claim that finds the lock held sends one encoded message over that socket and waits for a
 * one-byte acknowledgement. The tests climb from the parts to the whole: file names, message
 * format, folder choice, serving one connection, complete guards, and last the callback that opens
 * the file and raises the main window. Guards are used in the order claim, listen, release, and a
 * launch that arrives between claim and listen waits in the socket's backlog.
 */
#include "desktop/windows/instance.h"

#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/headless_app.h"
#include "base/net.h"
#include "desktop/windows/opened.h"
#include "support/temp_dir.h"

namespace lunso::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes the low byte first by shifting, so the result doesn't depend on the byte order of the
// host.
std::string le32(std::uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// Does no checking of tag, length or content, which lets the tests build records that encode would
// refuse to make.
std::string record(char tag, const std::string& value) { return std::string(1, tag) + le32(value.size()) + value; }

const std::string kHead(kHeader);

// ---- Names -------------------------------------------------------------------------------

TEST(InstanceNameKey, Fnv1a64) {
  // Empty input leaves the FNV-1a offset basis unchanged, so this pins the starting value; the
  // longer inputs pin the multiply and xor steps.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(name_key(""), "cbf29ce484222325");
  EXPECT_EQ(name_key("foobar"), "85944171f73967e8");
  // Two installations in different folders must get different lock and socket files.
  EXPECT_NE(name_key("/opt/a/lunso"), name_key("/opt/b/lunso"));
}

// Searches for an input whose hash starts with a zero digit, because a key printed without padding
// would only be too short for such a hash. About one input in 16 qualifies, so the loop ends soon.
TEST(InstanceNameKey, ZeroPaddedToSixteenDigits) {
  for (int i = 0;; ++i) {
    const std::string input = "x" + std::to_string(i);
    // The shift leaves the top four bits, which are the first of the 16 hex digits.
    if (fnv1a64(input) >> 60 != 0) continue;
    const std::string key = name_key(input);
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(key[0], '0') << input;
    break;
  }
}

TEST(InstanceNameKey, FilesBesideEachOther) {
  const GuardPaths paths = guard_paths("/run/user/1000", "0123456789abcdef");
  EXPECT_EQ(paths.lock, "/run/user/1000/lunso-0123456789abcdef.lock");
  EXPECT_EQ(paths.socket, "/run/user/1000/lunso-0123456789abcdef.sock");
}

// ---- The message -------------------------------------------------------------------------

TEST(LaunchEncode, HeaderThenRecordsInTheOrderFileActivationStartup) {
  // An absent field writes no record at all, so a launch without a file or tokens is the bare
  // header.
  EXPECT_EQ(encode(Launch{}), kHead);
  const std::string long_path = "/" + std::string(299, 'p');
  // The path is 300 bytes, 0x12C, hence the length bytes 2c 01 00 00. The startup token is present
  // but empty and still gets a record, with length 0, so the receiver can tell it from an absent
  // one.
  EXPECT_EQ(encode(Launch{long_path, "tok", ""}),
            kHead + "F" + std::string("\x2c\x01\x00\x00", 4) + long_path + "A" + std::string("\x03\0\0\0", 4) + "tok" +
                "S" + std::string(4, '\0'));
  EXPECT_EQ(encode(Launch{std::nullopt, std::nullopt, "id"}), kHead + record('S', "id"));
}

// The path limit of 4096 bytes counts the leading slash; each token may have 1024 bytes.
TEST(LaunchEncode, LimitsAreInclusive) {
  const std::string path4096 = "/" + std::string(4095, 'a');
  const std::string token1024(1024, 't');
  auto biggest = encode(Launch{path4096, token1024, token1024});
  ASSERT_TRUE(biggest.has_value());
  // The header has 15 bytes and each record 5 bytes before its value: 15 + (5 + 4096) + 2 * (5 +
  // 1024) = 6174.
  EXPECT_EQ(biggest->size(), kMaxMessage);
  EXPECT_EQ(decode(*biggest), (Launch{path4096, token1024, token1024}));

  // One byte over a limit makes the whole encoding fail; nothing is cut short, since a shortened
  // path would name a different file.
  EXPECT_EQ(encode(Launch{path4096 + "a", std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(encode(Launch{std::nullopt, token1024 + "t", std::nullopt}), std::nullopt);
  EXPECT_EQ(encode(Launch{std::nullopt, std::nullopt, token1024 + "t"}), std::nullopt);
}

// Decoding is looser than encoding about order, and it keeps an empty token apart from a missing
// one. Tokens may contain NUL, whereas a path with NUL is among the rejected messages.
TEST(LaunchDecode, AcceptedMessages) {
  struct Case {
    std::string name;
    std::string message;
    Launch expected;
  };
  const std::string odd_path = "/home/u/\xff\xfe.md";  // a file path need not be UTF-8
  const Case cases[] = {
      {"header only", kHead, Launch{}},
      {"any order", kHead + record('S', "s") + record('A', "a") + record('F', "/f"), Launch{"/f", "a", "s"}},
      {"empty tokens", kHead + record('A', "") + record('S', ""), Launch{std::nullopt, "", ""}},
      {"raw path", kHead + record('F', odd_path), Launch{odd_path, std::nullopt, std::nullopt}},
      {"root", kHead + record('F', "/"), Launch{"/", std::nullopt, std::nullopt}},
      {"token with NUL", kHead + record('A', std::string("a\0b", 3)), Launch{std::nullopt, std::string("a\0b", 3), {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.message), c.expected) << c.name;
  }
}

// A message is taken whole or not at all: a good record before a bad one is not returned. The
// length 0xFFFFFFFF is there because adding it to a position in 32 bits would wrap around and seem
// to fit.
TEST(LaunchDecode, RejectedMessages) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::string token1024(1024, 't');
  const Case cases[] = {
      {"empty", ""},
      {"short header", kHead.substr(0, 14)},
      {"other header", "LUNSO-LAUNCH/2\n"},
      {"header without line feed", "LUNSO-LAUNCH/1 "},
      {"6175 bytes", kHead + record('F', "/" + std::string(4095, 'a')) + record('A', token1024) + record('S', token1024) + "x"},
      {"3 trailing bytes", kHead + "F\0\0"},
      {"4 trailing bytes", kHead + "F" + std::string(3, '\0')},
      {"length past the end", kHead + "F" + le32(3) + "/a"},
      {"huge length", kHead + "F" + le32(0xFFFFFFFFu) + "/a"},
      {"two F", kHead + record('F', "/a") + record('F', "/b")},
      {"two A", kHead + record('A', "a") + record('A', "a")},
      {"two S", kHead + record('S', "") + record('S', "")},
      {"tag X", kHead + record('X', "")},
      {"lowercase tag", kHead + record('f', "/a")},
      {"F with NUL", kHead + record('F', std::string("/a\0b", 4))},
      {"F relative", kHead + record('F', "rel/x")},
      {"F empty", kHead + record('F', "")},
      {"F over its limit", kHead + record('F', "/" + std::string(4096, 'a'))},
      {"A not UTF-8", kHead + record('A', "\xff")},
      {"S not UTF-8", kHead + record('S', "\xc3")},
      {"A over its limit", kHead + record('A', token1024 + "t")},
      {"good record then junk", kHead + record('F', "/a") + "Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.message), std::nullopt) << c.name;
  }
}

// ---- What a second launch sends ------------------------------------------------------------

TEST(LaunchFor, RelativeFileJoinsTheCurrentFolder) {
  // The file name is made absolute on the sending side, since the receiving process may run in
  // another folder. The join is plain text: "a/../b.md" keeps its "..", and an absolute path is
  // passed on untouched.
  Context setup;
  setup.current_dir = "/home/u/docs";
  setup.activation = "act";
  EXPECT_EQ(launch_for("a/../b.md", setup), (Launch{"/home/u/docs/a/../b.md", "act", std::nullopt}));
  EXPECT_EQ(launch_for("/abs/x.md", setup), (Launch{"/abs/x.md", "act", std::nullopt}));
  EXPECT_EQ(launch_for(std::nullopt, setup), (Launch{std::nullopt, "act", std::nullopt}));
  // Without a current folder a relative name can't be made absolute, and decode refuses relative
  // paths, so the file is dropped. An absolute path needs no folder and survives.
  setup.current_dir.reset();
  EXPECT_EQ(launch_for("b.md", setup).path, std::nullopt);
  EXPECT_EQ(launch_for("/abs/x.md", setup).path, "/abs/x.md");
}

// What counts is whether the activation token is present, not whether it has content: an empty one
// still hides the startup token.
TEST(ChooseToken, ActivationFirstEvenWhenEmpty) {
  EXPECT_EQ(choose_token(Launch{std::nullopt, "a", "s"}), "a");
  EXPECT_EQ(choose_token(Launch{std::nullopt, "", "s"}), "");
  EXPECT_EQ(choose_token(Launch{std::nullopt, std::nullopt, "s"}), "s");
  EXPECT_EQ(choose_token(Launch{"/f", std::nullopt, std::nullopt}), std::nullopt);
}

// ---- Folders -------------------------------------------------------------------------------

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here is fatal to the set-up, so no test body runs with an empty root.
    ASSERT_FALSE(m_made.path().empty());
    // Resolves links in the temporary folder's own path, so that later comparisons of paths as
    // text don't depend on how the system spells it.
    m_root = fs::canonical(m_made.path()).string();
  }
  std::string path(const std::string& rel) const { return m_root + "/" + rel; }
  // Uses lstat, so for a link this is the mode of the link and not of its target. A path that
  // can't be examined gives 0, which matches none of the expected modes.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  test_support::TempDir m_made{"lunso-instance"};
  std::string m_root;
};

using RuntimeFolder = TempDir;

TEST_F(RuntimeFolder, AbsoluteRuntimeDirIsTakenAsItIs) {
  const FolderEnv env{path("run/user"), path("cache"), path("home")};
  EXPECT_EQ(runtime_folder(env, ::getuid()), path("run/user"));
  EXPECT_FALSE(fs::exists(path("run")));  // neither created nor checked
  EXPECT_FALSE(fs::exists(path("cache")));
}

// The order is an absolute runtime folder, then "lunso-run" in an absolute cache folder, then
// ".cache/lunso-run" under an absolute home. An empty or relative value is treated like one that
// isn't set, and with nothing left the result is nullopt. Missing parents are created on the way,
// as "c2/deeper" shows.
TEST_F(RuntimeFolder, FallsBackToLunsoRunInTheCacheFolder) {
  struct Case {
    FolderEnv env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"relative/run", path("c1"), path("h1")}, path("c1/lunso-run")},
      {{"", path("c2/deeper"), std::nullopt}, path("c2/deeper/lunso-run")},
      {{std::nullopt, "relative", path("h3")}, path("h3/.cache/lunso-run")},
      {{std::nullopt, std::nullopt, path("h4")}, path("h4/.cache/lunso-run")},
      {{std::nullopt, std::nullopt, "relative-home"}, std::nullopt},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = runtime_folder(c.env, ::getuid());
    EXPECT_EQ(got, c.expected);
    if (got) {
      EXPECT_TRUE(fs::is_directory(*got));
      // Only the owner may enter the folder, because whoever can reach the socket or lock file
      // could interfere with the guard.
      EXPECT_EQ(mode_of(*got), 0700u) << *got;
    }
  }
}

TEST_F(RuntimeFolder, WideModeIsNarrowed) {
  ASSERT_EQ(::mkdir(path("c").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("c/lunso-run").c_str(), 0755), 0);
  // The mode given to mkdir is reduced by the umask. With a umask of 077 the folder would already
  // be 0700 and the test would prove nothing, so chmod sets 0755 explicitly.
  ASSERT_EQ(::chmod(path("c/lunso-run").c_str(), 0755), 0);
  EXPECT_EQ(runtime_folder({std::nullopt, path("c"), std::nullopt}, ::getuid()), path("c/lunso-run"));
  EXPECT_EQ(mode_of(path("c/lunso-run")), 0700u);
}

// Covers a link in place of the folder, a plain file in its place, and a folder whose owner isn't
// the given user.
TEST_F(RuntimeFolder, OnlyARealFolderOfOurOwnIsUsed) {
  fs::create_directories(path("elsewhere"));
  // A mode other than 0700 makes it visible if narrowing the mode ever went through the link.
  ASSERT_EQ(::chmod(path("elsewhere").c_str(), 0755), 0);
  fs::create_directories(path("c1"));
  fs::create_directory_symlink(path("elsewhere"), path("c1/lunso-run"));
  EXPECT_EQ(runtime_folder({std::nullopt, path("c1"), std::nullopt}, ::getuid()), std::nullopt);
  EXPECT_EQ(mode_of(path("elsewhere")), 0755u);  // the link's target is left alone

  fs::create_directories(path("c2"));
  std::ofstream(path("c2/lunso-run")) << "";
  EXPECT_EQ(runtime_folder({std::nullopt, path("c2"), std::nullopt}, ::getuid()), std::nullopt);

  // Owned by someone else (as seen from another real user id).
  EXPECT_EQ(runtime_folder({std::nullopt, path("c3"), std::nullopt}, ::getuid() + 1), std::nullopt);
}

// ---- Serving one connection ----------------------------------------------------------------

struct Served {
  // Launches in the order the callback received them, including one whose callback then threw.
  std::vector<Launch> launches;
  std::string reply;
  // Bytes still waiting at the served end after serve returned; 0 when it had read everything.
  std::size_t left_unread = 0;
};

// Sends `message` over a socket pair (optionally without ending the writing side), serves
// the other end and collects what came back.
Served serve_over_pair(const std::string& message, uid_t uid, bool end_writing = true,
                       std::function<void(const Launch&)> extra = {}) {
  // Sending and serving happen one after the other on this thread, so the whole message has to fit
  // into the socket buffer before anyone reads. The longest one used here is 6175 + 10000 = 16175
  // bytes.
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Served out;
  EXPECT_EQ(::send(pair[0], message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  // The message carries no total length, so closing the writing side is what marks its end. The
  // other end stays open for the reply.
  if (end_writing) ::shutdown(pair[0], SHUT_WR);
  serve(
      pair[1],
      [&](const Launch& launch) {
        out.launches.push_back(launch);
        if (extra) extra(launch);
      },
      uid, 300ms);
  char buf[8192];
  // MSG_DONTWAIT keeps this from blocking when serve has drained the socket and the peer is still
  // open for writing.
  const ssize_t unread = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
  out.left_unread = unread > 0 ? static_cast<std::size_t>(unread) : 0;
  ::close(pair[1]);
  // Reads until end of file, which comes because the served end was closed just above. Closing a
  // Unix socket with unread data can surface here as an error instead; both end the loop.
  for (;;) {
    const ssize_t n = ::recv(pair[0], buf, sizeof buf, 0);
    if (n <= 0) break;
    out.reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pair[0]);
  return out;
}

TEST(InstanceServe, AcceptedMessageReachesTheCallbackThenGetsTheAck) {
  const Served header_only = serve_over_pair(kHead, ::getuid());
  ASSERT_EQ(header_only.launches.size(), 1u);
  EXPECT_EQ(header_only.launches[0], Launch{});
  // The single byte 0x01 is the whole acknowledgement; its absence tells the sender that the
  // launch wasn't taken.
  EXPECT_EQ(header_only.reply, "\x01");

  const Served full = serve_over_pair(kHead + record('F', "/f.md") + record('A', "tok"), ::getuid());
  ASSERT_EQ(full.launches.size(), 1u);
  EXPECT_EQ(full.launches[0], (Launch{"/f.md", "tok", std::nullopt}));
  EXPECT_EQ(full.reply, "\x01");
}

TEST(InstanceServe, RejectedMessageGetsNoCallbackAndNoReply) {
  // Each record in it is valid and only the last byte is too many, which makes 6175 bytes against
  // a maximum of 6174. The variant with 10000 more bytes goes far past the limit.
  const std::string too_long = kHead + record('F', "/" + std::string(4095, 'a')) + record('A', std::string(1024, 't')) +
                               record('S', std::string(1024, 't')) + "x";
  for (const std::string& message : {kHead + "F\0\0", kHead + record('F', "rel"), kHead + record('A', "\xff"), too_long,
                                     too_long + std::string(10000, 'y')}) {
    const Served served = serve_over_pair(message, ::getuid());
    EXPECT_TRUE(served.launches.empty());
    EXPECT_EQ(served.reply, "");
  }
}

TEST(InstanceServe, PeerOfAnotherUserIsClosedUnread) {
  const std::string message = kHead + record('F', "/f.md");
  // The last argument is the user id that serve accepts. The peer is really this process, so
  // asking for the next id makes it a foreign one without needing a second account.
  const Served served = serve_over_pair(message, ::getuid() + 1);
  EXPECT_TRUE(served.launches.empty());
  EXPECT_EQ(served.reply, "");
  // The user is checked before anything is read, so every byte of the message is still in the
  // socket.
  EXPECT_EQ(served.left_unread, message.size());
}

TEST(InstanceServe, PeerThatNeverEndsItsMessageTimesOut) {
  const auto start = Clock::now();
  // The bare header is a complete launch when the writing side is closed, as tested above. Here
  // only the end is missing, so serve must wait for it until its 300 ms run out and must not act
  // early.
  const Served served = serve_over_pair(kHead, ::getuid(), /*end_writing=*/false);
  EXPECT_TRUE(served.launches.empty());
  EXPECT_EQ(served.reply, "");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(InstanceServe, CallbackThatThrowsGetsNoAck) {
  // The exception has to stay inside serve, or it would end this test. The acknowledgement is sent
  // only after the callback has returned normally.
  const Served served = serve_over_pair(kHead, ::getuid(), true, [](const Launch&) { throw std::runtime_error("x"); });
  // The helper records the launch before it runs the throwing callback, hence one launch without a
  // reply.
  EXPECT_EQ(served.launches.size(), 1u);
  EXPECT_EQ(served.reply, "");
}

// ---- Guards --------------------------------------------------------------------------------

// Collects the launches a listening guard hands to its callback.
class Recorder {
 public:
  // The callback is run by the listener while the test's own thread is busy in claim, so the list
  // is guarded by the mutex. It holds a pointer to this recorder, which has to exist whenever a
  // launch comes in.
  Callback callback() {
    return [this](const Launch& launch) {
      std::lock_guard lock(m_mutex);
      m_launches.push_back(launch);
      m_cv.notify_all();
    };
  }
  // Returns a copy of whatever has arrived when the count is reached or the time is up. The result
  // may be shorter than asked for, so callers check its size before indexing.
  std::vector<Launch> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, limit, [&] { return m_launches.size() >= count; });
    return m_launches;
  }
  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_launches.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Launch> m_launches;
};

std::set<int> open_fds() {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) out.insert(std::stoi(entry.path().filename()));
  return out;
}

class InstanceGuards : public TempDir {
 protected:
  void SetUp() override {
    // Comes first because path() builds on the root that it sets.
    TempDir::SetUp();
    m_rt = path("rt");
    ASSERT_EQ(::mkdir(m_rt.c_str(), 0700), 0);
  }

  // Contexts made with the same executable path share one key and so compete for the same lock and
  // socket. No tokens are set, so a launch from a plain context without a file equals Launch{}.
  Context setup(const std::string& exe = "/opt/lunso/lunso") const {
    Context s;
    s.exe_path = exe;
    s.env.runtime_dir = m_rt;
    s.current_dir = "/home/u/docs";
    s.real_uid = ::getuid();
    // Longer than the 2 s that the hand-over test allows, so a claim that ran into its time limit
    // can't pass for an acknowledged one.
    s.give_up_after = 3s;
    return s;
  }
  // Works out the expected paths from the same folder and key as the guard, without asking the
  // guard.
  GuardPaths files(const std::string& exe = "/opt/lunso/lunso") const { return guard_paths(m_rt, name_key(exe)); }

  // A flock lock belongs to the open file description, so this separate open conflicts with a
  // guard even within the same process. Closing the descriptor drops the lock taken for the probe.
  // A missing file also gives false, so a true result shows that the lock file exists.
  static bool lock_is_free(const std::string& lock_path) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  // Gives nullopt both for a missing path and for one that is something other than a socket.
  static std::optional<ino_t> socket_inode(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return st.st_ino;
  }

  std::string m_rt;
};

TEST_F(InstanceGuards, FirstInstanceHoldsItsFiles) {
  const GuardPaths paths = files();
  // An existing lock file keeps its content: it is never truncated.
  std::ofstream(paths.lock) << "keep";
  const std::set<int> before = open_fds();

  Guard first;
  EXPECT_EQ(first.claim(setup(), std::nullopt), Outcome::Guarded);
  EXPECT_EQ(first.lock_path(), paths.lock);
  EXPECT_FALSE(lock_is_free(paths.lock));
  EXPECT_TRUE(socket_inode(paths.socket).has_value());
  // Connecting to a Unix socket on Linux needs write permission on its file, so 0600 keeps other
  // ordinary users out.
  EXPECT_EQ(mode_of(paths.socket), 0600u);
  {
    std::ifstream lock_in(paths.lock);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock_in), {}), "keep");
  }

  // Children never inherit the lock or the socket.
  for (int fd : open_fds()) {
    if (before.count(fd) != 0) continue;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
}

TEST_F(InstanceGuards, NewLockFileIsPrivateAndEmpty) {
  Guard first;
  ASSERT_EQ(first.claim(setup(), std::nullopt), Outcome::Guarded);
  struct stat st {};
  ASSERT_EQ(::lstat(files().lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The file is created for its lock alone; other users get no access, and nothing is written into
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(InstanceGuards, SecondLaunchHandsItsFileOver) {
  Guard first;
  ASSERT_EQ(first.claim(setup(), std::nullopt), Outcome::Guarded);
  Recorder recorder;
  // From here a listener answers in the background, which lets the claims below block on this
  // thread and still be served.
  ASSERT_TRUE(first.listen(recorder.callback()));

  Context second_setup = setup();
  second_setup.activation = "xdg-token";
  second_setup.startup = "startup-id";
  Guard second;
  const auto start = Clock::now();
  EXPECT_EQ(second.claim(second_setup, "notes/a.md"), Outcome::HandedOver);
  EXPECT_LT(Clock::now() - start, 2s);  // acknowledged, not timed out
  // A launch that handed over holds no lock, so it can't stand in the way of a later first
  // instance.
  EXPECT_EQ(second.lock_path(), std::nullopt);

  Guard third;
  EXPECT_EQ(third.claim(setup(), std::nullopt), Outcome::HandedOver);

  const auto launches = recorder.wait_for(2);
  ASSERT_EQ(launches.size(), 2u);
  // The relative name was joined with the second launch's current folder, and both tokens
  // travelled with it.
  EXPECT_EQ(launches[0], (Launch{"/home/u/docs/notes/a.md", "xdg-token", "startup-id"}));
  EXPECT_EQ(launches[1], Launch{});
}

TEST_F(InstanceGuards, OverLongLaunchSendsNothing) {
  Guard first;
  ASSERT_EQ(first.claim(setup(), std::nullopt), Outcome::Guarded);
  Recorder recorder;
  ASSERT_TRUE(first.listen(recorder.callback()));

  Guard second;
  const auto start = Clock::now();
  // The path has 4097 bytes, one more than encode accepts, so there is no message to send.
  EXPECT_EQ(second.claim(setup(), "/" + std::string(4096, 'a')), Outcome::GaveUp);
  Context long_token = setup();
  long_token.startup = std::string(1025, 's');
  EXPECT_EQ(second.claim(long_token, std::nullopt), Outcome::GaveUp);
  // Waiting can't make the launch any shorter, so giving up comes at once and not after the 3 s
  // limit.
  EXPECT_LT(Clock::now() - start, 1s);

  // The listener is still there, and saw nothing of the two.
  Guard third;
  EXPECT_EQ(third.claim(setup(), "/x.md"), Outcome::HandedOver);
  const auto launches = recorder.wait_for(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].path, "/x.md");
}

TEST_F(InstanceGuards, RejectedPeerDoesNotStopTheListener) {
  Guard first;
  ASSERT_EQ(first.claim(setup(), std::nullopt), Outcome::Guarded);
  Recorder recorder;
  ASSERT_TRUE(first.listen(recorder.callback()));

  // A hand-made bad message, then a good launch.
  {
    // Connects directly, because claim would never produce a message with an unknown tag.
    auto conn = base::connect_unix(files().socket);
    ASSERT_TRUE(conn.has_value());
    const int fd = conn->get();
    const std::string bad = kHead + record('X', "");
    ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    ::shutdown(fd, SHUT_WR);
    char byte = 0;
    // A result of 0 is end of file; a rejected sender can tell this from the acknowledgement byte.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without a reply
  }
  Guard second;
  EXPECT_EQ(second.claim(setup(), "/y.md"), Outcome::HandedOver);
  EXPECT_EQ(recorder.wait_for(1).size(), 1u);
  // The bad message must not have reached the callback as an extra launch.
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(InstanceGuards, PeerOfAnotherUserIsRefused) {
  Context first_setup = setup();
  first_setup.real_uid = ::getuid() + 1;  // every peer now looks foreign
  Guard first;
  ASSERT_EQ(first.claim(first_setup, std::nullopt), Outcome::Guarded);
  Recorder recorder;
  ASSERT_TRUE(first.listen(recorder.callback()));

  Context second_setup = setup();
  // This claim is expected to use up its whole limit, so a short one keeps the test quick.
  second_setup.give_up_after = 300ms;
  Guard second;
  EXPECT_EQ(second.claim(second_setup, "/z.md"), Outcome::GaveUp);
  EXPECT_EQ(recorder.count(), 0u);
}

// After claim the socket already accepts connections into its backlog, although nobody reads them
// yet. The second launch can connect and send, then waits for an acknowledgement that doesn't come
// in time. Its bytes stay queued, so GaveUp doesn't mean that the file won't be opened.
TEST_F(InstanceGuards, LaunchWaitingInTheBacklogIsServedOnceTheListenerStarts) {
  Guard first;
  ASSERT_EQ(first.claim(setup(), std::nullopt), Outcome::Guarded);

  Context second_setup = setup();
  second_setup.give_up_after = 300ms;
  Guard second;
  const auto start = Clock::now();
  EXPECT_EQ(second.claim(second_setup, "/early.md"), Outcome::GaveUp);
  const auto took = Clock::now() - start;
  // The second launch uses its full limit, since the first instance might begin to listen at any
  // moment.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);

  Recorder recorder;
  ASSERT_TRUE(first.listen(recorder.callback()));
  const auto launches = recorder.wait_for(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].path, "/early.md");
}

TEST_F(InstanceGuards, ReleaseLetsTheNextLaunchBecomeFirst) {
  const GuardPaths paths = files();
  {
    Guard first;
    ASSERT_EQ(first.claim(setup(), std::nullopt), Outcome::Guarded);
    Recorder recorder;
    ASSERT_TRUE(first.listen(recorder.callback()));
    // Released by an explicit call while the object still exists, as in a process that is on its
    // way out but hasn't ended.
    first.release();
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.socket)));
    EXPECT_TRUE(fs::is_regular_file(paths.lock));  // stays on disk
    EXPECT_TRUE(lock_is_free(paths.lock));

    Guard next;  // while the first is still finishing its exit
    EXPECT_EQ(next.claim(setup(), "/n.md"), Outcome::Guarded);
    // The next launch became the first instance itself; its file must not also go to the listener
    // that was shut down.
    EXPECT_EQ(recorder.count(), 0u);
  }
}

TEST_F(InstanceGuards, SecondLaunchTakesOverWhenTheLockIsLetGo) {
  // The lock is held but nobody serves the socket: a first instance that is starting or
  // finishing its exit.
  const GuardPaths paths = files();
  // The test holds the lock through its own descriptor. Locks from separate opens conflict within
  // one process, so no second process is needed.
  const int holder = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  Guard second;
  Outcome outcome = Outcome::GaveUp;
  const auto start = Clock::now();
  // Claim blocks while the lock is held, so it runs on its own thread and this one can let go of
  // the lock. The outcome is read only after the join.
  std::thread launch([&] { outcome = second.claim(setup(), "/t.md"); });
  std::this_thread::sleep_for(350ms);
  ::close(holder);
  launch.join();
  const auto took = Clock::now() - start;

  EXPECT_EQ(outcome, Outcome::Guarded);
  // Taking over before the lock was let go would mean two guarded instances at once.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(second.lock_path(), paths.lock);
  EXPECT_TRUE(socket_inode(paths.socket).has_value());
}

// Like the test before, but the holder stays: the claim must end at its limit and not keep trying.
TEST_F(InstanceGuards, SecondLaunchGivesUpWhenTheLockIsNeverLetGo) {
  const GuardPaths paths = files();
  const int holder = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  Context second_setup = setup();
  second_setup.give_up_after = 400ms;
  Guard second;
  const auto start = Clock::now();
  EXPECT_EQ(second.claim(second_setup, std::nullopt), Outcome::GaveUp);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 400ms);
  // Allows for the last attempt to overrun the 400 ms, yet is well below the default limit of 3 s.
  EXPECT_LT(took, 1500ms);
  ::close(holder);
  EXPECT_TRUE(lock_is_free(paths.lock));  // the second process let go of its lock file
}

TEST_F(InstanceGuards, WithoutAFolderBothRunUnguarded) {
  Context no_folder = setup();
  // With neither runtime, cache nor home folder there is nowhere to put the files, and the program
  // has to start all the same.
  no_folder.env = FolderEnv{};
  Guard first;
  Guard second;
  EXPECT_EQ(first.claim(no_folder, std::nullopt), Outcome::Unguarded);
  EXPECT_EQ(second.claim(no_folder, std::nullopt), Outcome::Unguarded);
  EXPECT_EQ(first.lock_path(), std::nullopt);
  // Unguarded is a normal way to run, so listen reports success and the caller needs no special
  // case.
  EXPECT_TRUE(first.listen(Recorder().callback()));  // nothing to listen on
  first.release();

  Context no_exe = setup();
  // The file names are derived from the executable's path, so without it there is no key, even
  // though the folder is usable.
  no_exe.exe_path.reset();
  EXPECT_EQ(Guard().claim(no_exe, std::nullopt), Outcome::Unguarded);
  // Neither of the unguarded claims may leave a lock file or socket behind.
  EXPECT_TRUE(fs::is_empty(m_rt));
}

TEST_F(InstanceGuards, FailedBindPrintsOneLineAndRunsUnguarded) {
  // A Unix socket address on Linux has room for 108 bytes. The folder name alone has 100, and
  // "/lunso-", 16 digits and ".sock" add 28 more. The lock file has no such limit and can still be
  // created.
  m_rt = path(std::string(100, 'd'));  // the socket path no longer fits an address
  ASSERT_EQ(::mkdir(m_rt.c_str(), 0700), 0);
  const GuardPaths paths = files();

  Guard first;
  ::testing::internal::CaptureStderr();
  const Outcome outcome = first.claim(setup(), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(outcome, Outcome::Unguarded);
  EXPECT_EQ(err, "[single-instance] cannot bind " + paths.socket +
                     ": File name too long (os error 36); running without the guard\n");
  EXPECT_EQ(first.lock_path(), std::nullopt);
  // The lock file exists, so it was made before the bind failed, and the lock was let go again.
  // Keeping it would make later launches wait for an instance that can't answer them.
  EXPECT_TRUE(lock_is_free(paths.lock));
  first.release();  // nothing held, nothing to do
}

// A file system that cannot lock at all (flock failing with ENOLCK, as over a network file system
// without its lock service) is no sign of another instance: the process runs unguarded at once.
TEST_F(InstanceGuards, LockThatCannotBeTakenAtAllRunsUnguardedAtOnce) {
  const Context context = setup();
  const auto start = std::chrono::steady_clock::now();
  // A system call filter can't be removed once it is installed, so it goes into a child process
  // and the rest of the tests keep a working flock.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number and compares it with flock. On a match the next statement
    // returns ENOLCK; otherwise the jump skips one statement and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS has to come first, because without it an unprivileged process may not
    // install a filter. Exit status 90 tells the parent that the filter couldn't be set up, which
    // is a skip and not a failure.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(90);
    }
    // The outcome travels to the parent as the exit status. Leaving through _exit keeps the child
    // from running the test framework's own shutdown.
    Guard guard;
    ::_exit(static_cast<int>(guard.claim(context, "/doc.md")));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "system call filters are not available here";
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(Outcome::Unguarded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no hand-over was attempted
}

// Both guards use the same folder, so only the key made from the executable's path keeps them
// apart.
TEST_F(InstanceGuards, DifferentExecutablesDoNotSeeEachOther) {
  Guard one;
  Guard two;
  EXPECT_EQ(one.claim(setup("/opt/one/lunso"), std::nullopt), Outcome::Guarded);
  EXPECT_EQ(two.claim(setup("/opt/two/lunso"), std::nullopt), Outcome::Guarded);
  EXPECT_NE(one.lock_path(), two.lock_path());
}

// A first instance in a process of its own, killed without releasing anything.
TEST_F(InstanceGuards, StaleSocketOfAKilledInstanceIsReplaced) {
  const GuardPaths paths = files();
  // The child writes one byte to "ready" once it is listening, and one line to "report" for each
  // launch it receives.
  int ready[2];
  int report[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const Context first_setup = setup();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This test process has no other thread, so the child may go on normally.
    Guard guard;
    // Exiting closes the child's end of the pipe, so the parent sees end of file there and fails
    // its read without waiting out the 5 s.
    if (guard.claim(first_setup, std::nullopt) != Outcome::Guarded) ::_exit(3);
    const int out = report[1];
    guard.listen([out](const Launch& launch) {
      const std::string line = launch.path.value_or("-") + "\n";
      (void)!::write(out, line.data(), line.size());
    });
    (void)!::write(ready[1], "R", 1);
    // The child must not return into the test framework, where it would run the remaining tests a
    // second time; it stays here until it is killed.
    for (;;) ::pause();
  }
  // A failed ASSERT returns from the test at once, so this destructor makes sure the child is
  // killed and reaped on that path too.
  struct Child {
    pid_t pid;
    ~Child() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } child{pid};
  ::close(ready[1]);
  ::close(report[1]);

  // The parent has closed its own copies of the write ends. Otherwise a child that died early
  // would never show up as end of file.
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  Guard second;
  EXPECT_EQ(second.claim(setup(), "/handed.md"), Outcome::HandedOver);
  std::string line;
  // A pipe read may return only part of the line, so the pieces are collected until the line feed
  // arrives.
  while (line.find('\n') == std::string::npos) {
    pollfd rp{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&rp, 1, 5000), 1);
    char buf[256];
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    line.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(line, "/handed.md\n");

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped and its process id may be given to another process, so the
  // destructor must not signal it again.
  child.pid = -1;
  ::close(ready[0]);
  ::close(report[0]);

  // The socket file stays behind, and nobody answers on it.
  ASSERT_TRUE(socket_inode(paths.socket).has_value());
  auto refused = base::connect_unix(paths.socket);
  ASSERT_FALSE(refused.has_value());
  // This error means that a socket file exists but no process listens on it, which is what a
  // killed instance leaves.
  EXPECT_EQ(refused.error(), ECONNREFUSED);

  Guard next;
  // The kernel dropped the lock when its holder died, so the lock, not the leftover socket file,
  // decides who is first. The new owner of the lock replaces the old socket, which bind couldn't
  // reuse.
  EXPECT_EQ(next.claim(setup(), std::nullopt), Outcome::Guarded);
  // This connection closes without sending anything. Once listening starts it counts as an empty
  // message, which decode refuses, so it adds no launch to the recorder below.
  EXPECT_TRUE(base::connect_unix(paths.socket).has_value());

  Recorder recorder;
  ASSERT_TRUE(next.listen(recorder.callback()));
  Guard later;
  EXPECT_EQ(later.claim(setup(), std::nullopt), Outcome::HandedOver);
  EXPECT_EQ(recorder.wait_for(1).size(), 1u);
}

// ---- The application's callback -----------------------------------------------------------

class SecondLaunch : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // The callback gets only the application object, so the store of opened files has to be
    // registered with it before any launch is handled.
    ASSERT_TRUE(m_app.state().manage(m_opened));
    m_file = path("doc.md");
    std::ofstream(m_file) << "x";
  }

  // Runs the work queued for the main thread first, since that is where the tokens are recorded.
  std::vector<std::optional<std::string>> raise_tokens() {
    m_app.run_pending();
    return m_tokens;
  }
  RaiseMain raise() {
    return [this](const std::optional<std::string>& token) {
      EXPECT_TRUE(m_app.on_main_thread());
      m_tokens.push_back(token);
    };
  }

  dispatch::HeadlessApp m_app;
  // Takes the application in its constructor, so it has to be declared after it.
  dispatch::EventLog m_log{m_app};
  std::shared_ptr<opened::Opened> m_opened = std::make_shared<opened::Opened>();
  std::string m_file;
  std::vector<std::optional<std::string>> m_tokens;
};

TEST_F(SecondLaunch, AcceptedFileIsAnnouncedThenMainIsRaised) {
  // Called directly here, without a guard or socket, so that the event can be checked before any
  // main-thread work has run.
  const Callback callback = second_launch_callback(m_app, raise());
  callback(Launch{m_file, "act", "sid"});

  const auto events = m_log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "open-file");
  EXPECT_EQ(events[0].target, std::nullopt);  // every window
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_TRUE(m_tokens.empty());  // raised on the main thread, not inside the callback
  EXPECT_EQ(raise_tokens(), (std::vector<std::optional<std::string>>{"act"}));

  // The event has no payload; the file itself waits in the store under "ext:" and its path until
  // someone takes it.
  auto taken = m_opened->take({});
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].key, "ext:" + m_file);
}

TEST_F(SecondLaunch, RefusedOrMissingFileOnlyRaisesMain) {
  const Callback callback = second_launch_callback(m_app, raise());
  // The path is absolute and would pass decode, but a folder is not a file that can be opened.
  // With no activation token, the startup token is used for raising the window.
  callback(Launch{m_root, std::nullopt, "sid"});  // a folder
  callback(Launch{path("missing.md"), std::nullopt, std::nullopt});
  // A launch without a file still raises the window: three calls give three entries, two of them
  // without a token.
  callback(Launch{});
  EXPECT_TRUE(m_log.events().empty());
  EXPECT_EQ(raise_tokens(), (std::vector<std::optional<std::string>>{"sid", std::nullopt, std::nullopt}));
  EXPECT_TRUE(m_opened->take({}).empty());
}

TEST_F(SecondLaunch, ThroughARealGuard) {
  const std::string rt = path("rt");
  ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
  Context s;
  s.exe_path = "/opt/lunso/lunso";
  s.env.runtime_dir = rt;
  s.real_uid = ::getuid();
  // Makes the relative "doc.md" of the second launch resolve to the file that SetUp created.
  s.current_dir = m_root;

  Guard first;
  ASSERT_EQ(first.claim(s, std::nullopt), Outcome::Guarded);
  ASSERT_TRUE(first.listen(second_launch_callback(m_app, raise())));

  // Set after the first claim, so the token belongs to the second launch alone.
  s.activation = "tok";
  Guard second;
  EXPECT_EQ(second.claim(s, "doc.md"), Outcome::HandedOver);
  // The callback runs on the listener's side and only queues the raise, so the main loop has to be
  // run here until it arrives. An acknowledged hand-over doesn't mean that the window has been
  // raised yet.
  EXPECT_TRUE(m_app.run_until([&] { return !m_tokens.empty(); }, 5s));
  EXPECT_EQ(m_tokens, (std::vector<std::optional<std::string>>{"tok"}));
  ASSERT_EQ(m_log.events().size(), 1u);
  EXPECT_EQ(m_log.events()[0].name, "open-file");
}

} // namespace
} // namespace lunso::instance
