// The command harness as a process, on pipes as a test drives it: its output under a flood of
// events, its end while a run's output is held from outside the run's group, the MCP bridge
// that agent tools started under it are given, and what saves killed under it leave behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/net.h"
#include "app/call_session.h"
#include "config/app_config.h"
#include "support/process_memory.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lunso::base::Json;

const std::string kHarness = std::string(LUNSO_BINARY_DIR) + "/lunso-call";

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
}

// The exit code, or -1 while the process still runs after `limit`.
int status_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return lunso::base::exit_code(status);
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// Collects the lines of a pipe on a thread of its own, so that the process never waits on us;
// of each line at most `keep` bytes are kept.
class LineReader {
 public:
  explicit LineReader(lunso::base::Fd fd, std::size_t keep = std::string::npos)
      : m_fd(std::move(fd)), m_keep(keep), m_thread([this] { run(); }) {}
  ~LineReader() {
    if (m_thread.joinable()) m_thread.join();
  }

  // Waits until `done` holds for the lines so far (or the pipe ended, or `limit` passed).
  bool wait(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return done(m_lines) || m_ended; }) && done(m_lines);
  }
  // The lines so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  // Every line, once the pipe has ended.
  std::vector<std::string> all() {
    if (m_thread.joinable()) m_thread.join();
    return m_lines;
  }

 private:
  void run() {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(m_fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Only what just came is searched: a long line is not searched again at every read.
      std::size_t from = partial.size();
      partial.append(buf, static_cast<std::size_t>(n));
      std::vector<std::string> lines;
      for (std::size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = 0) {
        lines.push_back(partial.substr(0, std::min(nl, m_keep)));
        partial.erase(0, nl + 1);
      }
      std::lock_guard lock(m_mutex);
      for (auto& line : lines) m_lines.push_back(std::move(line));
      m_cv.notify_all();
    }
    std::lock_guard lock(m_mutex);
    if (!partial.empty()) m_lines.push_back(partial + "<no line end>");
    m_ended = true;
    m_cv.notify_all();
  }

  lunso::base::Fd m_fd;
  const std::size_t m_keep;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
  bool m_ended = false;
  std::thread m_thread;
};

// Whether `line` is a JSON object, parsed into `out`.
bool object_line(const std::string& line, Json& out) {
  auto parsed = lunso::base::parse_strict(line, lunso::base::JsonParseOptions{false, 64});
  if (!parsed || !parsed->is_object()) return false;
  out = std::move(*parsed);
  return true;
}

// One harness process with its own folders, a fake login shell whose PATH holds only the test's
// tools, and one fake "claude" among them.
class LunsoCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    fs::create_directories(m_root / "home");
    fs::create_directories(m_root / "bin");
    script(m_root / "fakesh", "printf '__LUNSO_PATH__%s\\n' '" + (m_root / "bin").string() + "'");
  }
  void TearDown() override {
    if (m_child.pid > 0) m_children.push_back(m_child.pid);
    for (pid_t pid : m_children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : m_strays) ::kill(pid, SIGKILL);
    m_out.reset();
    m_tool_out.reset();
  }

  void claude(const std::string& body) { script(m_root / "bin/claude", body); }

  std::vector<std::string> env() const {
    return {"HOME=" + (m_root / "home").string(),          "XDG_DATA_HOME=" + (m_root / "data").string(),
            "XDG_CONFIG_HOME=" + (m_root / "config").string(), "XDG_CACHE_HOME=" + (m_root / "cache").string(),
            "SHELL=" + (m_root / "fakesh").string(),        "PATH=" + (m_root / "bin").string()};
  }

  void start(std::size_t keep = std::string::npos, const std::vector<std::string>& args = {}) {
    lunso::base::ChildSpec cmd;
    cmd.program = kHarness;
    cmd.argv = {kHarness};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = env();
    if (m_measured && lunso::test_support::kAddressSanitizer) {
      cmd.env->push_back(lunso::test_support::measured_child_environment());
    }
    cmd.in = lunso::base::Stdio::Pipe;
    cmd.out = lunso::base::Stdio::Pipe;
    cmd.err = lunso::base::Stdio::Inherit;
    auto child = lunso::base::spawn(cmd);
    ASSERT_TRUE(child.has_value()) << child.error();
    m_child = std::move(*child);
    if (m_read_later) return;
    m_out = std::make_unique<LineReader>(std::move(m_child.out), keep);
  }
  // With m_read_later set before start: the harness's output is read from now on.
  void read_now() { m_out = std::make_unique<LineReader>(std::move(m_child.out)); }
  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_TRUE(lunso::base::write_fully(m_child.in.get(), bytes.data(), bytes.size()).has_value());
  }
  // The status once the harness has ended, at most `limit` after its input closed.
  int finish(std::chrono::milliseconds limit) {
    m_child.in.reset();
    const int status = status_within(m_child.pid, limit);
    if (status >= 0) m_child.pid = -1;
    return status;
  }

  // The most the running harness has held in memory so far, in KiB (its "VmHWM"); -1 when that
  // cannot be read. Not the exit's account: that also counts what the test process held when it
  // started the harness.
  long peak_kib() const {
    std::ifstream status("/proc/" + std::to_string(m_child.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  // The workspace that agent runs need.
  void open_workspace() { send(R"({"cmd":"create_workspace","args":{"name":"ws","inPicked":false}})"); }
  void start_agent() { send(R"({"cmd":"agent_start","args":{"opts":{"permissionMode":"auto"}}})"); }

  bool m_read_later = false;
  bool m_measured = false;  // set before start: the harness's memory is measured
  lunso::test_support::TempDir m_made{"lunso-call-process"};
  fs::path m_root = m_made.path();
  lunso::base::Child m_child;
  std::vector<pid_t> m_children;  // also started by the test, reaped at its end
  std::vector<pid_t> m_strays;    // started under the test but not its children
  std::unique_ptr<LineReader> m_out;
  std::unique_ptr<LineReader> m_tool_out;  // a bridge's answers
};

// Asked for help, it prints its line format and ends at once, without reading its input or
// starting the endpoint.
TEST_F(LunsoCall, HelpPrintsTheLineFormatAndStartsNothing) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    start(std::string::npos, {flag});
    const int status = status_within(m_child.pid, 10s);
    EXPECT_EQ(status, 0);
    if (status < 0) {
      ::kill(m_child.pid, SIGKILL);
      ::waitpid(m_child.pid, nullptr, 0);
    }
    std::string text;
    for (const auto& line : m_out->all()) text += line + "\n";
    EXPECT_EQ(text, lunso::app::call_usage());
    EXPECT_FALSE(fs::exists(m_root / "data"));
    m_out.reset();
    m_child = {};
  }
}

// "quit_app" ends the session once answered, though its input stays open; an argument it does not
// take is refused before anything starts.
TEST_F(LunsoCall, EndsOnQuitAndRefusesWhatItDoesNotTake) {
  start(std::string::npos, {"--bogus"});
  EXPECT_EQ(status_within(m_child.pid, 10s), 2);
  m_child.pid = -1;
  EXPECT_TRUE(m_out->all().empty());
  EXPECT_FALSE(fs::exists(m_root / "data"));
  m_out.reset();

  start();
  send(R"({"cmd":"quit_app"})");
  EXPECT_EQ(status_within(m_child.pid, 10s), 0) << "still reading after quit_app";
  m_child.pid = -1;
  EXPECT_EQ(m_out->all(), std::vector<std::string>{R"({"ok":null})"});
}

// The endpoint file belongs to whoever serves it: a session beside a running program publishes a
// file of its own, and every session removes only what it wrote.
TEST_F(LunsoCall, LeavesARunningProgramsEndpointFileAlone) {
  const fs::path data = m_root / "data" / std::string(lunso::config::app_identifier());
  const fs::path published = data / "mcp-endpoint.json";
  auto listener = lunso::base::listen_loopback(0);
  ASSERT_TRUE(listener.has_value());
  fs::create_directories(data);
  const std::string theirs = R"({"port":)" + std::to_string(listener->port) + R"(,"token":"theirs"})";
  std::ofstream(published) << theirs;

  start();
  send(R"({"cmd":"desktop_os"})");
  ASSERT_TRUE(m_out->wait([](const auto& lines) { return !lines.empty(); }, 20s));
  const fs::path own = data / ("mcp-endpoint.lunso-call-" + std::to_string(m_child.pid) + ".json");
  EXPECT_TRUE(fs::exists(own));
  EXPECT_EQ(read_file(published), theirs);
  send(R"({"cmd":"agent_mcp_bridge"})");
  ASSERT_TRUE(m_out->wait([](const auto& lines) { return lines.size() >= 2; }, 10s));
  Json launch;
  ASSERT_TRUE(object_line(m_out->lines()[1], launch) && launch.contains("ok")) << m_out->lines()[1];
  EXPECT_EQ(launch["ok"]["args"][1], own.string()) << "agents it starts reach its own endpoint";
  ASSERT_EQ(finish(10s), 0);
  EXPECT_EQ(read_file(published), theirs);
  EXPECT_FALSE(fs::exists(own));
  m_out.reset();

  // With nobody serving the published port, the session takes the program's file, and removes it.
  listener->fd.reset();
  start();
  send(R"({"cmd":"desktop_os"})");
  ASSERT_TRUE(m_out->wait([](const auto& lines) { return !lines.empty(); }, 20s));
  EXPECT_NE(read_file(published), theirs);
  ASSERT_EQ(finish(10s), 0);
  EXPECT_FALSE(fs::exists(published));
}

// What needs the desktop is named in words the caller knows, not as missing internal state.
TEST_F(LunsoCall, CommandsThatNeedTheDesktopSaySo) {
  start();
  open_workspace();
  const char* calls[] = {
      R"({"cmd":"delete_workspace_entry","args":{"path":"a.md"}})",
      R"({"cmd":"reveal_workspace_entry","args":{"path":"a.md"}})",
      R"({"cmd":"copy_workspace_file","args":{"path":"a.md"}})",
      R"({"cmd":"paste_workspace_files","args":{"dir":""}})",
      R"({"cmd":"pick_vault_folder","args":{"which":"wiki"}})",
  };
  for (const char* call : calls) send(call);
  auto replies = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (!line.starts_with(R"({"event")")) out.push_back(line);
    }
    return out;
  };
  ASSERT_TRUE(m_out->wait([&](const auto& lines) { return replies(lines).size() >= 1 + std::size(calls); }, 20s));
  const auto lines = replies(m_out->lines());
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i]);
    Json reply;
    ASSERT_TRUE(object_line(lines[1 + i], reply) && reply.contains("err")) << lines[1 + i];
    const std::string text = reply["err"];
    EXPECT_NE(text.find("running without a display"), std::string::npos) << text;
    EXPECT_EQ(text.find("state `"), std::string::npos) << text;
  }
  EXPECT_EQ(finish(10s), 0);
}

TEST_F(LunsoCall, EveryLineLeavesOnceAndWholeWhileRunsFloodAndCallsArrive) {
  constexpr int kRuns = 8;
  constexpr int kLines = 20000;
  claude("/usr/bin/seq 1 " + std::to_string(kLines));
  start();
  open_workspace();
  for (int i = 0; i < kRuns; ++i) start_agent();
  // Calls keep arriving while the runs print: a read of the next call that flushed the output
  // outside the writer's lock would double lines or run them together.
  std::size_t scanned = 0;
  int exits = 0;
  auto all_ended = [&](const std::vector<std::string>& lines) {
    for (; scanned < lines.size(); ++scanned) {
      if (lines[scanned].starts_with(R"({"event":"agent-exit")")) ++exits;
    }
    return exits >= kRuns;
  };
  int calls = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!m_out->wait(all_ended, 0ms)) {
    send(R"({"cmd":"agent_chat_holder","args":{"chat":"c"}})");
    ++calls;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the runs never ended";
  }
  ASSERT_EQ(finish(30s), 0);

  std::size_t replies = 0;
  std::map<std::uint64_t, std::vector<std::string>> lines_of;
  std::map<std::uint64_t, int> exits_of;
  for (const auto& line : m_out->all()) {
    Json json;
    ASSERT_TRUE(object_line(line, json)) << line;
    if (!json.contains("event")) {
      ASSERT_TRUE(json.contains("ok")) << line;
      ++replies;
      continue;
    }
    const std::uint64_t run = json["payload"]["run"];
    if (json["event"] == "agent-line") {
      EXPECT_EQ(exits_of.count(run), 0u) << "a line after the exit: " << line;
      lines_of[run].push_back(json["payload"]["line"]);
    } else if (json["event"] == "agent-exit") {
      ++exits_of[run];
    }
  }
  EXPECT_EQ(replies, static_cast<std::size_t>(1 + kRuns + calls));
  std::vector<std::string> expected;
  for (int i = 1; i <= kLines; ++i) expected.push_back(std::to_string(i));
  ASSERT_EQ(lines_of.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [run, lines] : lines_of) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(exits_of[run], 1);
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(lines == expected);
  }
}

TEST_F(LunsoCall, EndsWithinItsLimitWhenARunsOutputIsHeldOutsideItsGroup) {
  // The tool leaves a process in a session of its own, holding the run's output and error.
  const std::string escaped = (m_root / "escaped").string();
  claude("/usr/bin/setsid /bin/sh -c 'echo $$ > " + escaped + ".tmp; /bin/mv " + escaped + ".tmp " + escaped +
         "; exec /bin/sleep 1000' &\necho started\nexec /bin/sleep 1000");
  start();
  open_workspace();
  start_agent();
  ASSERT_TRUE(m_out->wait(
      [](const auto& lines) {
        for (const auto& line : lines) {
          if (line.find("\"line\":\"started\"") != std::string::npos) return true;
        }
        return false;
      },
      10s));
  for (int i = 0; i < 500 && !fs::exists(escaped); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(escaped));
  const pid_t held = std::stoi(read_file(escaped));
  ASSERT_GT(held, 1);
  m_strays.push_back(held);

  const auto begin = std::chrono::steady_clock::now();
  const int status = finish(9s);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(status, 0) << "still running";
  EXPECT_GE(took, 4s);
  // The run still reports its end, last.
  auto lines = m_out->all();
  ASSERT_FALSE(lines.empty());
  Json last;
  ASSERT_TRUE(object_line(lines.back(), last)) << lines.back();
  EXPECT_EQ(last["event"], "agent-exit");
  EXPECT_EQ(last["payload"]["code"], nullptr);
}

// What a session holds does not grow with what its runs print: an event that has left is not
// kept, and a line costs about twice its size while it passes (read, then written out), not six
// times (copied, decoded to characters to find white space, copied again for the record).
TEST_F(LunsoCall, ItsMemoryDoesNotGrowWithTheRunsOutput) {
  struct Case {
    const char* name;
    std::size_t lines, line_bytes;  // what the tool prints
    long most_above_quiet_kib;
  } cases[] = {
      {"a quiet run", 1, 5, 0},
      {"one line of 24 MiB", 1, 24 << 20, 60 * 1024},
      {"64 lines of 1 MiB", 64, 1 << 20, 24 * 1024},
  };
  long quiet = 0;
  m_measured = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A vault of its own each time, so that every session starts alike.
    fs::remove_all(m_root / "data");
    fs::remove_all(m_root / "home" / "Lunso");
    {
      const std::string line = std::string(c.line_bytes, 'x') + "\n";
      std::ofstream printed(m_root / "printed", std::ios::trunc);
      for (std::size_t i = 0; i < c.lines; ++i) printed << line;
    }
    claude("exec /bin/cat '" + (m_root / "printed").string() + "'");
    start(64);
    open_workspace();
    start_agent();
    ASSERT_TRUE(m_out->wait(
        [](const auto& lines) {
          return std::any_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with(R"({"event":"agent-exit")"); });
        },
        60s));
    const long peak = peak_kib();
    ASSERT_EQ(finish(30s), 0);
    ASSERT_GT(peak, 0);
    if (c.most_above_quiet_kib == 0) {
      quiet = peak;
    } else {
      // Under AddressSanitizer its shadow adds an eighth of what is held.
      const long bound = c.most_above_quiet_kib * (lunso::test_support::kAddressSanitizer ? 9 : 8) / 8;
      EXPECT_LT(peak - quiet, bound) << peak << " KiB at its peak, " << quiet << " KiB when quiet";
    }
    m_out.reset();
  }
}

// A reader that stops taking the harness's output holds the run, not the memory: the tool waits
// on its full pipe, and nothing piles up in the harness meanwhile; once read again, the lines go on.
TEST_F(LunsoCall, ASlowReaderHoldsTheRunNotTheMemory) {
  claude(R"(exec /usr/bin/yes '{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}}')");
  m_read_later = true;
  m_measured = true;
  start();
  open_workspace();
  start_agent();
  // Measured from when the output pipe is full and the harness waits on it: a start slowed down
  // by a loaded machine or a sanitizer would otherwise count as growth.
  const int out = m_child.out.get();
  const int capacity = ::fcntl(out, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  int queued = 0;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (::ioctl(out, FIONREAD, &queued) == 0 && queued < capacity - 4096 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(queued, capacity - 4096) << "the harness's output never filled its pipe";
  std::this_thread::sleep_for(1s);
  const std::size_t before = lunso::test_support::memory_bytes("VmRSS", m_child.pid);
  std::this_thread::sleep_for(3s);
  const std::size_t after = lunso::test_support::memory_bytes("VmRSS", m_child.pid);
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + (16u << 20)) << before << " bytes resident, then " << after;
  read_now();
  EXPECT_TRUE(m_out->wait([](const auto& lines) { return lines.size() > 100000; }, 20s));
}

TEST_F(LunsoCall, ToolsStartedUnderItReachItsEndpoint) {
  start();
  send(R"({"cmd":"agent_mcp_bridge"})");
  send(R"({"cmd":"mcp_ready"})");
  ASSERT_TRUE(m_out->wait([](const auto& lines) { return lines.size() >= 2; }, 10s));
  const std::string first = m_out->lines().front();
  Json launch;
  ASSERT_TRUE(object_line(first, launch) && launch.contains("ok")) << first;
  const std::string command = launch["ok"]["command"];
  std::vector<std::string> args = launch["ok"]["args"];
  ASSERT_EQ(args.size(), 4u);
  const std::string endpoint_before = read_file(args[1]);
  ASSERT_FALSE(endpoint_before.empty());

  // The agent tool's side: the bridge line, on pipes, in the tool's environment.
  lunso::base::ChildSpec bridge;
  bridge.program = command;
  bridge.argv = {command};
  bridge.argv.insert(bridge.argv.end(), args.begin(), args.end());
  bridge.env = env();
  bridge.in = lunso::base::Stdio::Pipe;
  bridge.out = lunso::base::Stdio::Pipe;
  auto tool = lunso::base::spawn(bridge);
  ASSERT_TRUE(tool.has_value()) << tool.error();
  m_children.push_back(tool->pid);
  m_tool_out = std::make_unique<LineReader>(std::move(tool->out));
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  ASSERT_TRUE(lunso::base::write_fully(tool->in.get(), (request + "\n").data(), request.size() + 1).has_value());

  // The request arrives at the harness as the interface would see it, and its answer goes back.
  Json event;
  ASSERT_TRUE(m_out->wait(
      [&](const auto& seen) {
        for (const auto& line : seen) {
          if (line.starts_with(R"({"event":"mcp-request")") && object_line(line, event)) return true;
        }
        return false;
      },
      10s));
  EXPECT_EQ(event["payload"]["line"], request);
  EXPECT_EQ(event["payload"]["window"], "main");
  Json reply = {{"cmd", "mcp_reply"},
                {"args", {{"conn", event["payload"]["conn"]}, {"line", R"({"jsonrpc":"2.0","id":7,"result":{}})"}}}};
  send(reply.dump());
  EXPECT_TRUE(m_tool_out->wait(
      [](const auto& seen) { return !seen.empty() && seen[0] == R"({"jsonrpc":"2.0","id":7,"result":{}})"; }, 10s));

  tool->in.reset();
  const int tool_status = status_within(tool->pid, 10s);
  if (tool_status >= 0) m_children.pop_back();
  EXPECT_EQ(tool_status, 0);
  // The harness's endpoint file is the one it wrote.
  EXPECT_EQ(read_file(args[1]), endpoint_before);
  EXPECT_EQ(finish(10s), 0);
}

// The hidden temporaries of the atomic write in a folder, with the process id in each name.
std::vector<std::pair<std::string, pid_t>> temporaries_in(const fs::path& dir) {
  std::vector<std::pair<std::string, pid_t>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".lunso-tmp")) continue;
    const std::string stem = name.substr(0, name.size() - std::string_view(".lunso-tmp").size());
    const std::string head = stem.substr(0, stem.rfind('-'));
    out.emplace_back(name, static_cast<pid_t>(std::stol(head.substr(head.rfind('.') + 1))));
  }
  return out;
}

// The program killed (kill -9) while it saves a note leaves hidden temporaries in the workspace;
// the next start removes those of processes that no longer run, before anything is saved again.
TEST_F(LunsoCall, TemporariesOfKilledSavesGoAtTheNextStart) {
  start();
  open_workspace();
  send(R"({"cmd":"create_workspace_note","args":{"dir":"","name":"n"}})");
  send(R"({"cmd":"vault_status"})");
  ASSERT_TRUE(m_out->wait([](const auto& lines) { return lines.size() >= 3; }, 20s));
  Json status;
  ASSERT_TRUE(object_line(m_out->lines()[2], status) && status["ok"].contains("workspacePath")) << m_out->lines()[2];
  const fs::path workspace = status["ok"]["workspacePath"].get<std::string>();
  ASSERT_EQ(finish(10s), 0);
  m_out.reset();

  const Json save = {{"cmd", "write_workspace_text"},
                     {"args", {{"path", "n.md"}, {"content", std::string((2 << 20) - 64, 'x')}, {"recreate", false}}}};
  // Each round the program is killed as soon as a save's temporary appears in the workspace.
  const lunso::base::Fd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), workspace.c_str(), IN_CREATE), 0);
  for (int round = 0; round < 3; ++round) {
    start();
    send(save.dump());
    bool seen = false;
    alignas(struct inotify_event) char buf[4096];
    while (!seen) {
      struct pollfd ready {watch.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "no save began";
      const ssize_t n = ::read(watch.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        seen = seen || (ev->len > 0 && std::string_view(ev->name).ends_with(".lunso-tmp"));
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
    ::kill(m_child.pid, SIGKILL);
    ::waitpid(m_child.pid, nullptr, 0);
    m_child = {};
    m_out.reset();
  }
  ASSERT_FALSE(temporaries_in(workspace).empty()) << "every save ended before its kill";

  start();
  send(R"({"cmd":"vault_status"})");
  ASSERT_TRUE(m_out->wait([](const auto& lines) { return !lines.empty(); }, 20s));
  // Walked in the background at start.
  auto stale = [&] {
    std::vector<std::string> out;
    for (const fs::path& dir : {workspace, m_root / "data/io.lunso.desk"}) {
      for (const auto& [name, pid] : temporaries_in(dir)) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) out.push_back(name);
      }
    }
    return out;
  };
  for (int i = 0; i < 100 && !stale().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stale(), std::vector<std::string>{});
  EXPECT_EQ(finish(10s), 0);
}

} // namespace
