// "agent_start" for "claude" until the run's first "agent-line", against a small fork/exec of the
// same fake tool that reads its first line. The fake prints one line and waits. The login-shell
// answer is in before the first start, as it is a few seconds after the application starts.
// The command runs on the program's own runtime (its workers and blocking pool), as in the
// program.
// Prints one JSON line per measurement (medians): ours, the baseline's, the ratio; then the same
// with a ".claude.json" in the home folder shaped like users' files (bench/claude_json_shape.h)
// of 5 and 50 MB, which every "claude" start looks at: unchanged between starts, and changed
// (touched) before each start, each also as a ratio to the start without the file; and the read
// of the file alone, in GB/s, beside a floor that does none of our work (reading the file's bytes
// in the same pieces). The machine's load is printed first and last.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "claude_json_shape.h"
#include "desktop/agent/agent_commands.h"
#include "desktop/agent/launch.h"
#include "desktop/agent/runs.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/agent/unix_path.h"
#include "desktop/vault/vault_state.h"
#include "dispatch/headless_app.h"
#include "shell/runtime.h"

namespace {

using namespace lunso;
using Clock = std::chrono::steady_clock;
using shell::Json;
constexpr int kRuns = 100;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void script(const std::string& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
}

// fork/exec of the tool with three pipes and a group of its own; until its first line.
double baseline_once(const std::string& tool) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    char* argv[] = {const_cast<char*>(tool.c_str()), nullptr};
    ::execv(tool.c_str(), argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') {
  }
  const double took = millis(Clock::now() - start);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  return took;
}

void report(const char* name, double ours, double baseline, const std::string& extra = "") {
  std::printf("{\"bench\":\"%s\",\"ours_ms\":%.2f,\"baseline\":\"fork/exec, first line\",\"baseline_ms\":%.2f,"
              "\"ratio\":%.3f%s}\n",
              name, ours, baseline, ours / baseline, extra.c_str());
  std::fflush(stdout);
}

void print_load(const char* when) {
  char load[128] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(load, sizeof load, f)) load[0] = '\0';
    std::fclose(f);
  }
  load[std::strcspn(load, "\n")] = '\0';
  std::printf("{\"load\":\"%s\",\"when\":\"%s\",\"processors\":%ld}\n", load, when, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
}

// The file's bytes read in the pieces the program reads it in, doing nothing with them.
void read_floor(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  static char piece[65536];
  while (::read(fd, piece, sizeof piece) > 0) {
  }
  ::close(fd);
}

// Waits until the file's last change lies more than two seconds back: only then does the program
// keep what it read from it (a file may be written again within the same tick of the file clock).
void let_settle(const std::string& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec > st.st_ctim.tv_sec + 2) return;
    ::usleep(100000);
  }
}

} // namespace

int main() {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("lunso-bench-agent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "ws");
  const std::string tool = (root / "bin/claude").string();
  script(tool, "echo ready\nread x");
  script((root / "fakesh").string(), "printf '__LUNSO_PATH__%s\\n' '" + (root / "bin").string() + "'");
  ::setenv("SHELL", (root / "fakesh").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("PATH", (root / "bin").c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  os::unix_path::start();
  (void)os::unix_path::agent_path(true);

  vault::VaultConfig config;
  config.sources_root = root.string();
  config.wiki_root = (root / "wiki").string();
  config.workspace = "ws";
  auto agents = std::make_shared<agent::Agents>();
  auto relay = std::make_shared<mcp::Relay>();
  relay->endpoint = (root / "mcp-endpoint.json").string();
  shell::Runtime runtime;
  auto harness = std::make_unique<dispatch::Harness>([](dispatch::Dispatcher& d) { agent::register_commands(d); });
  harness->app().run_tasks_with([&](std::function<void()> task) { return runtime.spawn(std::move(task)); },
                                [&](std::function<void()> job) { return runtime.spawn_blocking(std::move(job)); });
  harness->app().state().manage(agents);
  dispatch::EventLog log(harness->app());
  harness->app().state().manage(std::make_shared<vault::VaultState>((root / "desktop.json").string(), config));
  harness->app().state().manage(relay);

  auto ours_once = [&]() -> double {
    log.clear();
    const auto start = Clock::now();
    auto reply = harness->call("agent_start", Json{{"opts", {{"permissionMode", "auto"}}}});
    const auto* id = std::get_if<Json>(&reply);
    if (!id) {
      std::fprintf(stderr, "agent_start failed: %s\n", dispatch::rejection_of(reply).value_or("?").c_str());
      std::exit(1);
    }
    harness->app().run_until(
        [&] {
          for (const auto& e : log.events()) {
            if (e.name == "agent-line" && e.payload["run"] == *id) return true;
          }
          return false;
        },
        std::chrono::seconds(10));
    const double took = millis(Clock::now() - start);
    agents->kill_all();
    agents->wait_output_threads();
    return took;
  };

  // Medians of starts with the file (each after `before`, not timed), of starts without it and of
  // the baseline, taken in turn (which of the two starts comes first alternates) so that each
  // sees the same load. The home folder is switched between starts, while no command runs
  // ("USERPROFILE" comes before "HOME").
  const std::string empty_home = (root / "empty-home").string();
  std::filesystem::create_directories(empty_home);
  struct Figures {
    double ours, no_file, baseline;
  };
  auto measure = [&](const std::function<void()>& before) {
    std::vector<double> ours, without, base;
    auto start_without = [&] {
      ::setenv("USERPROFILE", empty_home.c_str(), 1);
      return ours_once();
    };
    auto start_with = [&] {
      ::setenv("USERPROFILE", (root / "home").c_str(), 1);
      before();
      return ours_once();
    };
    for (int i = -5; i < kRuns; ++i) {
      double no_file = 0;
      double with_file = 0;
      if (i % 2 == 0) {
        no_file = start_without();
        with_file = start_with();
      } else {
        with_file = start_with();
        no_file = start_without();
      }
      const double baseline = baseline_once(tool);
      if (i < 0) continue;  // warming up
      without.push_back(no_file);
      ours.push_back(with_file);
      base.push_back(baseline);
    }
    return Figures{median(ours), median(without), median(base)};
  };
  auto to_no_file = [](const Figures& f) {
    char extra[96];
    std::snprintf(extra, sizeof extra, ",\"no_file_ms\":%.2f,\"ratio_to_no_file\":%.3f", f.no_file, f.ours / f.no_file);
    return std::string(extra);
  };

  print_load("start");
  const Figures none = measure([] {});
  report("agent_start claude, first line", none.no_file, none.baseline);

  const std::string file = (root / "home/.claude.json").string();
  const std::string workspace = (root / "ws").string();
  for (const std::size_t mb : {5, 50}) {
    {
      const std::string text = bench::claude_json_text({.bytes = mb << 20, .workspace = workspace, .seed = mb});
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    // The file must read as JSON, with the workspace's entry found, or nothing here is measured.
    const auto list = agent::other_lunso_servers((root / "home").string(), workspace);
    if (std::find(list.begin(), list.end(), "mcp__lunso-project") == list.end() ||
        std::find(list.begin(), list.end(), "mcp__lunso-notes") == list.end()) {
      std::fprintf(stderr, "the generated .claude.json did not give its servers\n");
      return 1;
    }
    const std::string size = std::to_string(mb) + " MB .claude.json";
    let_settle(file);
    const Figures unchanged = measure([] {});
    report(("agent_start claude, first line, " + size + " unchanged").c_str(), unchanged.ours, unchanged.baseline,
           to_no_file(unchanged));
    auto touch = [&] { ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0); };
    const Figures changed = measure(touch);
    report(("agent_start claude, first line, " + size + " changed").c_str(), changed.ours, changed.baseline,
           to_no_file(changed));

    std::vector<double> reads, floors;
    for (int i = 0; i < 21; ++i) {
      touch();
      auto start = Clock::now();
      (void)agent::other_lunso_servers((root / "home").string(), workspace);
      reads.push_back(millis(Clock::now() - start));
      start = Clock::now();
      read_floor(file);
      floors.push_back(millis(Clock::now() - start));
    }
    const double read_ms = median(reads);
    const double floor_ms = median(floors);
    std::printf("{\"bench\":\"read of a %s (disallowed list)\",\"ours_ms\":%.2f,\"ours_gb_per_s\":%.2f,"
                "\"floor\":\"read(2) of the file in 64 KiB pieces\",\"floor_ms\":%.2f,\"floor_gb_per_s\":%.2f,"
                "\"ratio\":%.3f}\n",
                size.c_str(), read_ms, bytes / read_ms / 1e6, floor_ms, bytes / floor_ms / 1e6, read_ms / floor_ms);
    std::fflush(stdout);
  }
  print_load("end");
  harness.reset();
  std::filesystem::remove_all(root);
  return 0;
}
