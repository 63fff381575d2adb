// "agent_start" for "claude" until the run's first "agent-line", against a small fork/exec of the
// same fake tool that reads its first line. The fake prints one line and waits. The login-shell
// answer is in before the first start, as it is a few seconds after the application starts.
// The command runs on the program's own runtime (its workers and blocking pool), as in the
// program.
// Prints one JSON line per measurement (medians of 100 starts): ours, the baseline's, the ratio;
// then the same with a 5 MB ".claude.json" in the home folder, which every "claude" start reads,
// and the time of the disallowed list alone, which reads that file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/agent/commands.h"
#include "desktop/agent/launch.h"
#include "desktop/agent/runs.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/os/unix_path.h"
#include "desktop/vault/state.h"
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

void report(const char* name, double ours, double baseline, const char* extra = "") {
  std::printf("{\"bench\":\"%s\",\"ours_ms\":%.2f,\"baseline\":\"fork/exec, first line\",\"baseline_ms\":%.2f,"
              "\"ratio\":%.3f%s}\n",
              name, ours, baseline, ours / baseline, extra);
  std::fflush(stdout);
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
  harness->app().state().manage(std::make_shared<vault::VaultState>((root / "desktop.json").string(), config));
  harness->app().state().manage(relay);

  auto ours_once = [&]() -> double {
    harness->app().clear_events();
    const auto start = Clock::now();
    auto reply = harness->call("agent_start", Json{{"opts", {{"permissionMode", "auto"}}}});
    const auto* id = std::get_if<Json>(&reply);
    if (!id) {
      std::fprintf(stderr, "agent_start failed: %s\n", dispatch::rejection_of(reply).value_or("?").c_str());
      std::exit(1);
    }
    harness->app().run_until(
        [&] {
          for (const auto& e : harness->app().events()) {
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

  auto measure = [&](const char* name, const char* extra) {
    for (int i = 0; i < 5; ++i) {
      ours_once();
      baseline_once(tool);
    }
    std::vector<double> ours, base;
    for (int i = 0; i < kRuns; ++i) {
      ours.push_back(ours_once());
      base.push_back(baseline_once(tool));
    }
    report(name, median(ours), median(base), extra);
  };

  measure("agent_start claude, first line", "");

  // A large user configuration with many projects, none of them this workspace.
  {
    Json big = Json::object();
    Json projects = Json::object();
    std::string pad(400, 'x');
    for (int i = 0; i < 5 * 1024 * 1024 / 450; ++i) {
      std::string server = "s";  // appended, not `"s" + std::string`: a bogus -Wrestrict of GCC 12 (bug 105329)
      server += std::to_string(i);
      projects["/home/u/p" + std::to_string(i)] = Json{{"mcpServers", {{server, {{"command", pad}}}}}};
    }
    big["projects"] = std::move(projects);
    big["mcpServers"] = {{"lunso-notes", {{"command", "x"}}}};
    std::ofstream((root / "home/.claude.json").string()) << big.dump();
  }
  measure("agent_start claude, first line, 5 MB .claude.json", "");
  std::vector<double> reads;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    (void)agent::other_lunso_servers((root / "home").string(), (root / "ws").string());
    reads.push_back(millis(Clock::now() - start));
  }
  std::printf("{\"bench\":\"disallowed list from a 5 MB .claude.json\",\"ours_ms\":%.2f}\n", median(reads));
  harness.reset();
  std::filesystem::remove_all(root);
  return 0;
}
