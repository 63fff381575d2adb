// The real program, run as a person would start it: temporary XDG folders, the test's own X
// server and session bus (and, for one case, none of them).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "window/tray/tray_harness.h"

// After the test framework: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(LUNSO_BINARY_DIR) + "/lunso";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The top-level windows named "Lunso" on the test's X server, seen as another client sees them.
class XWindows {
 public:
  XWindows() : m_display(XOpenDisplay(nullptr)) {
    // The program's windows come and go while we walk the tree: a vanished window is no error.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XWindows() {
    if (m_display) XCloseDisplay(m_display);
  }
  bool ok() const { return m_display != nullptr; }

  // True when some window named "Lunso" is mapped and viewable.
  bool lunso_viewable() {
    for (::Window w : named("Lunso")) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(m_display, w, &a) && a.map_state == IsViewable) return true;
    }
    return false;
  }

  // Asks every viewable "Lunso" window to close, as a window manager's close button does.
  void close_lunso() {
    const Atom protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    const Atom del = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
    for (::Window w : named("Lunso")) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(m_display, w, &a) || a.map_state != IsViewable) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(m_display, w, False, NoEventMask, &e);
    }
    XFlush(m_display);
  }

 private:
  std::vector<::Window> named(const std::string& name) {
    std::vector<::Window> out;
    collect(DefaultRootWindow(m_display), name, out);
    return out;
  }
  void collect(::Window w, const std::string& name, std::vector<::Window>& out) {
    char* title = nullptr;
    if (XFetchName(m_display, w, &title) && title) {
      if (name == title) out.push_back(w);
      XFree(title);
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, w, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) collect(children[i], name, out);
    if (children) XFree(children);
  }

  Display* m_display;
};

// A byte-for-byte relay between the program and the test's session bus that can stop taking what
// the program writes, as a bus daemon that is busy elsewhere does: the program's bus connection
// then backs up and its answers wait in its own queue.
class BusRelay {
 public:
  explicit BusRelay(const fs::path& socket) : m_path(socket) {
    std::tie(m_upstream, m_upstream_size) = upstream_address();
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(m_path.string(), false);
    if (m_upstream.sun_family != AF_UNIX || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 16) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "the bus relay could not start (session bus: " << std::getenv("DBUS_SESSION_BUS_ADDRESS") << ")";
      return;
    }
    m_thread = std::thread([this] { relay(); });
  }
  ~BusRelay() {
    m_stop = true;
    wake();
    if (m_thread.joinable()) m_thread.join();
    for (auto [program, bus] : m_pairs) {
      ::close(program);
      ::close(bus);
    }
    for (int fd : {m_listen, m_wake[0], m_wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink(m_path.c_str());
  }

  std::string address() const { return "unix:path=" + m_path.string(); }

  void hold(bool on) {
    m_held = on;
    wake();
  }

  // What the program has written and the relay has not taken yet.
  std::size_t backlog() {
    std::lock_guard lock(m_mutex);
    std::size_t total = 0;
    for (auto [program, bus] : m_pairs) {
      int waiting = 0;
      if (::ioctl(program, FIONREAD, &waiting) == 0) total += static_cast<std::size_t>(waiting);
    }
    return total;
  }

 private:
  static sockaddr_un address_of(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path + (abstract ? 1 : 0), sizeof addr.sun_path - 1, "%s", path.c_str());
    return addr;
  }

  // The first "unix:path=" or "unix:abstract=" address of the session bus, and its length (an
  // abstract name is exactly as long as it is).
  static std::pair<sockaddr_un, socklen_t> upstream_address() {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string text = env ? env : "";
    for (const char* key : {"path=", "abstract="}) {
      auto at = text.find(key);
      if (!text.starts_with("unix:") || at == std::string::npos) continue;
      at += std::strlen(key);
      const std::string name = text.substr(at, text.find_first_of(",;", at) - at);
      const bool abstract = key[0] == 'a';
      const socklen_t size =
          abstract ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()) : sizeof(sockaddr_un);
      return {address_of(name, abstract), size};
    }
    return {sockaddr_un{}, 0};
  }

  void wake() {
    if (m_wake[1] >= 0) (void)!::write(m_wake[1], "x", 1);
  }

  void relay() {
    std::vector<char> buffer(64 * 1024);
    while (!m_stop) {
      std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
      const bool held = m_held;
      for (auto [program, bus] : m_pairs) {
        fds.push_back({program, static_cast<short>(held ? 0 : POLLIN), 0});
        fds.push_back({bus, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) (void)!::read(m_wake[0], buffer.data(), buffer.size());
      if (fds[1].revents & POLLIN) {
        const int program = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (program >= 0 && ::connect(bus, reinterpret_cast<const sockaddr*>(&m_upstream), m_upstream_size) == 0) {
          std::lock_guard lock(m_mutex);
          m_pairs.emplace_back(program, bus);
        } else {
          if (program >= 0) ::close(program);
          ::close(bus);
        }
      }
      std::vector<std::size_t> ended;
      for (std::size_t i = 0; i < m_pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
        auto [program, bus] = m_pairs[i];
        bool open = true;
        for (auto [from, to, revents] : {std::tuple{program, bus, fds[2 + 2 * i].revents},
                                         std::tuple{bus, program, fds[2 + 2 * i + 1].revents}}) {
          if (!open || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
          if (n <= 0 || !lunso::base::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            open = false;
          }
        }
        if (!open) ended.push_back(i);
      }
      std::lock_guard lock(m_mutex);
      for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        ::close(m_pairs[*it].first);
        ::close(m_pairs[*it].second);
        m_pairs.erase(m_pairs.begin() + static_cast<std::ptrdiff_t>(*it));
      }
    }
  }

  fs::path m_path;
  sockaddr_un m_upstream{};
  socklen_t m_upstream_size = 0;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_held{false};
  std::mutex m_mutex;  // m_pairs' list, for backlog()
  std::vector<std::pair<int, int>> m_pairs;  // program side, bus side
  std::thread m_thread;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    for (const char* d : {"home", "rt", "data", "config", "cache"}) fs::create_directories(m_root / d);
    fs::permissions(m_root / "rt", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    for (pid_t pid : m_started) {
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    // A killed program's web and network processes end a moment after it and may still write
    // into its folders meanwhile: try again for a while.
    std::error_code ec;
    for (int tries = 0; tries < 100; ++tries) {
      fs::remove_all(m_root, ec);
      if (!ec) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "cannot remove " << m_root << ": " << ec.message();
  }

  // Starts the program with the temporary folders; `display` false leaves out the display and
  // the session bus, `bus` false only the bus. Each start writes its output to "out-<n>" and "err-<n>", counted from 0.
  pid_t start(std::vector<std::string> args, bool display = true, bool bus = true) {
    const std::string out = (m_root / ("out-" + std::to_string(m_started.size()))).string();
    const std::string err = (m_root / ("err-" + std::to_string(m_started.size()))).string();
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (m_root / "home").string(),
        "XDG_RUNTIME_DIR=" + (m_root / "rt").string(),
        "XDG_DATA_HOME=" + (m_root / "data").string(),
        "XDG_CONFIG_HOME=" + (m_root / "config").string(),
        "XDG_CACHE_HOME=" + (m_root / "cache").string(),
        "NO_AT_BRIDGE=1",
        "LANG=C",
    };
    env.insert(env.end(), m_env.begin(), m_env.end());
    if (display) {
      for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"}) {
        const std::string key = std::string(name) + "=";
        const bool given = std::ranges::any_of(m_env, [&](const std::string& e) { return e.starts_with(key); });
        if (const char* v = std::getenv(name); v && !given) env.push_back(key + v);
      }
      if (!bus) {
        std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
        env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
      }
    }
    args.insert(args.begin(), kProgram);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Never the test runner's own input: the bridge mode reads its standard input to the end.
      std::freopen("/dev/null", "r", stdin);
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(kProgram.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    m_started.push_back(pid);
    return pid;
  }

  // The exit status, or -1 when the process is still running after `limit`.
  static int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return lunso::test_support::wait_until(done, limit, 50ms);
  }

  std::string out(std::size_t n) const { return read_file(m_root / ("out-" + std::to_string(n))); }
  std::string err(std::size_t n) const { return read_file(m_root / ("err-" + std::to_string(n))); }

  // The socket of the single-instance guard, when there is one in the runtime folder.
  std::optional<fs::path> guard_socket() const {
    for (auto& e : fs::directory_iterator(m_root / "rt")) {
      if (e.path().extension() == ".sock") return e.path();
    }
    return std::nullopt;
  }
  // 0 when something answers on the socket, else the connect error.
  static int connect_error(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
  }

  // Starts the program and waits until its setup step has run and "main" is on screen.
  pid_t start_first(std::size_t n, bool bus = true) {
    pid_t pid = start({}, true, bus);
    EXPECT_TRUE(eventually([&] { return m_x.lunso_viewable(); }, 30s)) << err(n);
    EXPECT_EQ(wait_for(pid, 200ms), -1) << "the first instance ended: " << err(n);
    return pid;
  }

  lunso::test_support::TempDir m_made{"lunso-app"};
  fs::path m_root = m_made.path();
  std::vector<pid_t> m_started;
  std::vector<std::string> m_env;  // more for every start
  XWindows m_x;
};

TEST_F(Program, WithoutADisplayEndsWith101AndOneReport) {
  pid_t pid = start({}, false);
  EXPECT_EQ(wait_for(pid, 20s), 101);
  EXPECT_EQ(out(0), "");
  EXPECT_NE(err(0).find("error while building the application"), std::string::npos) << err(0);
  EXPECT_NE(err(0).find("display"), std::string::npos) << err(0);
}

TEST_F(Program, BridgeModeStartsNothingOfTheApplication) {
  pid_t pid = start({"--mcp", (m_root / "none.json").string(), "--panel"}, false);
  EXPECT_EQ(wait_for(pid, 10s), 0);
  EXPECT_TRUE(fs::is_empty(m_root / "rt"));
  EXPECT_EQ(out(0), "");
  EXPECT_EQ(err(0), "");
}

TEST_F(Program, StartsShowsMainAndHandsASecondLaunchOver) {
  ASSERT_TRUE(m_x.ok());
  pid_t first = start_first(0);
  // "main" may be on screen before the setup step has written the vault's settings and started
  // the MCP endpoint.
  EXPECT_TRUE(eventually(
      [&] {
        for (auto& e : fs::recursive_directory_iterator(m_root / "data")) {
          if (e.path().filename() == "desktop.json") return fs::exists(e.path().parent_path() / "mcp-endpoint.json");
        }
        return false;
      },
      30s))
      << "the setup step did not run: " << err(0);
  ASSERT_TRUE(guard_socket().has_value());

  // Closing "main" only hides it (no tray host here); a second launch with a file hands the
  // file over, brings "main" back and ends at once with status 0, printing nothing.
  m_x.close_lunso();
  ASSERT_TRUE(eventually([&] { return !m_x.lunso_viewable(); }, 10s));
  EXPECT_EQ(wait_for(first, 200ms), -1) << "closing main ended the program: " << err(0);

  std::ofstream(m_root / "f.txt") << "x";
  pid_t second = start({(m_root / "f.txt").string()});
  EXPECT_EQ(wait_for(second, 10s), 0);
  EXPECT_EQ(out(1), "");
  EXPECT_EQ(err(1), "");
  EXPECT_TRUE(eventually([&] { return m_x.lunso_viewable(); }, 10s)) << "main was not raised";
  EXPECT_EQ(wait_for(first, 200ms), -1);
}

TEST_F(Program, AKilledInstanceLeavesAStaleSocketThatTheNextLaunchReplaces) {
  ASSERT_TRUE(m_x.ok());
  pid_t first = start_first(0);
  auto socket = guard_socket();
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(connect_error(*socket), 0);

  ::kill(first, SIGKILL);
  EXPECT_EQ(wait_for(first, 5s), 128 + SIGKILL);
  ASSERT_TRUE(eventually([&] { return !m_x.lunso_viewable(); }, 10s));
  ASSERT_TRUE(fs::is_socket(*socket)) << "the killed instance's socket should still be there";
  EXPECT_EQ(connect_error(*socket), ECONNREFUSED);

  // The next launch finds the lock free, takes over the place and serves hand-overs itself.
  pid_t next = start_first(1);
  EXPECT_EQ(connect_error(*socket), 0);
  EXPECT_EQ(wait_for(start({}), 10s), 0);
  EXPECT_EQ(err(2), "");
  EXPECT_EQ(wait_for(next, 200ms), -1);
}

// Without a session bus there is no tray, no notices and no file manager, but the program runs,
// and "main" still hides on close and comes back with the next launch.
TEST_F(Program, RunsWithoutASessionBus) {
  ASSERT_TRUE(m_x.ok());
  pid_t first = start_first(0, false);
  EXPECT_EQ(wait_for(first, 1s), -1) << err(0);
  m_x.close_lunso();
  ASSERT_TRUE(eventually([&] { return !m_x.lunso_viewable(); }, 10s));
  EXPECT_EQ(wait_for(start({}, true, false), 10s), 0);
  EXPECT_TRUE(eventually([&] { return m_x.lunso_viewable(); }, 10s));
  EXPECT_EQ(wait_for(first, 200ms), -1);
}

// The tray's Quit gives the interface ten seconds to save and quit; the built-in stand-in
// interface has nothing to save and quits at once. The host's click is answered even when the
// program's bus connection is backed up at that moment: the program ends only once its answers
// are out.
TEST_F(Program, TrayQuitEndsAtOnceThroughTheInterface) {
  ASSERT_TRUE(m_x.ok());
  lunso::tray::testing::BusThread desk;
  lunso::tray::testing::FakeWatcher watcher(desk);
  BusRelay relay(m_root / "bus");
  m_env = {"LUNSO_START_TIMELINE=1", "DBUS_SESSION_BUS_ADDRESS=" + relay.address()};
  pid_t first = start_first(0);
  // The page reports its first paint after its scripts have begun listening.
  ASSERT_TRUE(eventually([&] { return err(0).find("first paint (boot_shown)") != std::string::npos; }, 30s)) << err(0);
  auto service = watcher.wait_for_item(30s);
  ASSERT_TRUE(service.has_value());
  std::expected<std::vector<lunso::tray::testing::HostMenuItem>, std::string> menu;
  ASSERT_TRUE(eventually(
      [&] {
        menu = lunso::tray::testing::read_menu(desk, *service, "/MenuBar");
        return menu.has_value() && menu->size() == 2;
      },
      10s));
  ASSERT_EQ((*menu)[1].label, "Quit Lunso");

  // Hundreds of reads of the item's picture, whose answers the relay does not take: once the
  // socket is full, the rest wait in the program.
  relay.hold(true);
  constexpr int kReads = 300;
  std::atomic<int> answered = 0;
  desk.run([&] {
    for (int i = 0; i < kReads; ++i) {
      g_dbus_connection_call(
          desk.bus(), service->c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
          30000, nullptr,
          [](GObject* bus, GAsyncResult* result, gpointer data) {
            if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr)) {
              g_variant_unref(reply);
            }
            ++*static_cast<std::atomic<int>*>(data);
          },
          &answered);
    }
  });
  std::size_t seen = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::size_t now = relay.backlog();
        const bool settled = now > 16 * 1024 && now == seen;
        seen = now;
        return settled;
      },
      10s))
      << "the program's answers did not back up: " << relay.backlog() << " bytes";

  // The relay takes the program's bytes again a second after the click, well after the stand-in
  // interface has quit.
  std::thread release([&] {
    std::this_thread::sleep_for(1s);
    relay.hold(false);
  });
  const auto clicked_at = std::chrono::steady_clock::now();
  auto clicked = lunso::tray::testing::click_menu(desk, *service, "/MenuBar", (*menu)[1].id);
  release.join();
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_EQ(wait_for(first, 8s), 0) << err(0);
  EXPECT_LT(std::chrono::steady_clock::now() - clicked_at, 5s);
  EXPECT_EQ(out(0), "");
  // Every read is answered before the host goes: the program's or the bus's answer.
  EXPECT_TRUE(eventually([&] { return answered == kReads; }, 10s)) << answered;
}

} // namespace
