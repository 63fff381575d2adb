// The real program, run as a person would start it: temporary XDG folders, the test's own X
// server and session bus (and, for one case, none of them).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("lunso-app-" + std::to_string(::getpid()));
    fs::remove_all(m_root);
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
    fs::remove_all(m_root);
  }

  // Starts the program with the temporary folders; `display` false leaves out the display.
  pid_t start(std::vector<std::string> args, bool display = true) {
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
    if (display) {
      for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
      }
    }
    args.insert(args.begin(), kProgram);
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen((m_root / "stdout").c_str(), "w", stdout);
      std::freopen((m_root / "stderr").c_str(), "w", stderr);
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
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  fs::path m_root;
  std::vector<pid_t> m_started;
};

TEST_F(Program, WithoutADisplayEndsWith101AndOneReport) {
  pid_t pid = start({}, false);
  EXPECT_EQ(wait_for(pid, 20s), 101);
  EXPECT_EQ(read_file(m_root / "stdout"), "");
  std::string err = read_file(m_root / "stderr");
  EXPECT_NE(err.find("error while building the application"), std::string::npos) << err;
  EXPECT_NE(err.find("display"), std::string::npos) << err;
}

TEST_F(Program, BridgeModeStartsNothingOfTheApplication) {
  pid_t pid = start({"--mcp", (m_root / "none.json").string(), "--panel"}, false);
  EXPECT_EQ(wait_for(pid, 10s), 0);
  EXPECT_TRUE(fs::is_empty(m_root / "rt"));
  EXPECT_EQ(read_file(m_root / "stdout"), "");
  EXPECT_EQ(read_file(m_root / "stderr"), "");
}

TEST_F(Program, StartsShowsMainAndHandsASecondLaunchOver) {
  pid_t first = start({});
  // The setup step has run once the vault's settings are written.
  const fs::path settings = m_root / "data";
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : fs::recursive_directory_iterator(settings)) {
          if (e.path().filename() == "desktop.json") return true;
        }
        return false;
      },
      30s))
      << read_file(m_root / "stderr");
  EXPECT_EQ(wait_for(first, 1s), -1) << "the first instance ended: " << read_file(m_root / "stderr");

  // "main" is a mapped top-level window named after the product.
  EXPECT_TRUE(eventually(
      [] {
        FILE* p = ::popen("xwininfo -root -tree 2>/dev/null", "r");
        if (!p) return false;
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
        return out.find("\"Lunso\"") != std::string::npos;
      },
      20s));

  bool socket_found = false;
  for (auto& e : fs::directory_iterator(m_root / "rt")) socket_found = socket_found || e.path().extension() == ".sock";
  EXPECT_TRUE(socket_found);

  // A second launch with a file hands it over and ends at once with status 0, printing nothing.
  std::ofstream(m_root / "f.txt") << "x";
  pid_t second = start({(m_root / "f.txt").string()});
  EXPECT_EQ(wait_for(second, 10s), 0);
  EXPECT_EQ(wait_for(first, 500ms), -1);
}

} // namespace
