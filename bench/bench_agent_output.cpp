// An agent tool's output at full speed, delivered to a real page in a window against the same
// tool's output through `lunso-call` (the headless road, which writes every event to its
// standard output and is read here as fast as it comes), in turns in the same run. The tool
// numbers lines of about 80 bytes and writes them as fast as it is let for a few seconds, so the
// lines it wrote in that time measure how fast its reader took them.
//
// Prints one JSON line per road and turn: lines delivered per second, the program's peak
// resident memory above its start (and, for the page road, the web process's, at its peak and 5 s
// after the run), and the worst
// main-thread stall seen by a no-op posted every 10 ms; then the medians and the ratio
// page / headless. The machine's load is printed first and last: other work on the machine
// lowers every figure.
//
// Needs an X display; without DISPLAY the program runs itself again under
// `xvfb-run -a dbus-run-session`. LUNSO_BENCH_SECONDS sets the tool's time (default 5),
// LUNSO_BENCH_ROUNDS the turns per road (default 3).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "desktop/agent/agent_commands.h"
#include "desktop/agent/runs.h"
#include "desktop/agent/spawner.h"
#include "dispatch/dispatcher.h"
#include "machine_load.h"
#include "shell/app.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "with_display.h"

namespace {

namespace fs = std::filesystem;
using namespace lunso;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

void script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
}

struct Figures {
  double lines_per_s = 0;
  double program_mib = 0;
  double web_mib = 0;
  double web_after_mib = 0;
  double worst_stall_ms = 0;
};

// The tool, written into `dir`: numbered lines for `seconds`, then their count into "count".
void write_tool(const fs::path& dir, int seconds) {
  std::ofstream(dir / "yes.py") << "import os, sys, time\n"
                                   "out = sys.stdout.buffer\n"
                                   "end = time.monotonic() + "
                                << seconds
                                << "\n"
                                   "pad = 'x' * 60\n"
                                   "i = 0\n"
                                   "while time.monotonic() < end:\n"
                                   "    out.write(''.join('{\"seq\":%d,\"pad\":\"%s\"}\\n' % (j, pad) for j in "
                                   "range(i, i + 1000)).encode())\n"
                                   "    i += 1000\n"
                                   "out.flush()\n";
  script(dir / "bin" / "claude", "exec /usr/bin/python3 '" + (dir / "yes.py").string() + "'");
}

// ---------------------------------------------------------------------------------------------
// The page road: the shell with a real window and page, the run registered as "agent_start"
// registers it.

const char* kPage = R"(<!doctype html><html><head><meta charset='utf-8'></head><body>bench<script>
window.__flow = {lines: 0, exits: 0};
window.__lunso.listen('agent-line', (e) => { window.__flow.lines++; });
window.__lunso.listen('agent-exit', (e) => { window.__flow.exits++; });
</script></body></html>)";

std::optional<double> page_number(const shell::WebView& page, const std::string& expression) {
  auto r = page.evaluate(expression, {}, 10s);
  if (!r || !r->is_number()) return std::nullopt;
  return r->get<double>();
}

Figures page_road(const fs::path& dir) {
  Figures out;
  auto agents = std::make_shared<agent::Agents>();
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  shell::Builder builder;
  builder.state().manage(agents);
  shell::WindowConfig window;
  window.label = "main";
  window.url = shell::WindowUrl{shell::WindowUrl::Kind::App, "index.html"};
  window.width = 800;
  window.height = 600;
  builder.window(window);
  builder.assets([](std::string_view path) -> std::optional<shell::AssetResponse> {
    if (path != "/index.html") return std::nullopt;
    return shell::AssetResponse{shell::Bytes(kPage, kPage + std::strlen(kPage)), "text/html"};
  });
  builder.on_command([&dispatcher](shell::AppHandle&, shell::Invoke&& call, shell::Responder reply) {
    return dispatcher && dispatcher->dispatch_command(std::move(call), reply);
  });
  std::thread driver;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    dispatcher = std::make_unique<dispatch::Dispatcher>(app);
    agent::register_commands(*dispatcher);
    driver = std::thread([&] {
      shell::WebView page = app.window("main")->webview();
      for (int i = 0; i < 500 && page_number(page, "window.__flow ? 1 : 0") != 1.0; ++i) std::this_thread::sleep_for(20ms);
      const std::size_t base_self = test_support::memory_bytes("VmRSS");
      const std::size_t base_web = test_support::descendants_memory_bytes("WebKitWebProces");
      std::atomic<bool> stop{false};
      std::atomic<std::size_t> self{base_self}, web{base_web};
      std::atomic<double> stall{0};
      std::thread watch([&] {
        while (!stop) {
          self = std::max(self.load(), test_support::memory_bytes("VmRSS"));
          web = std::max(web.load(), test_support::descendants_memory_bytes("WebKitWebProces"));
          const auto t0 = Clock::now();
          app.call_main([] {}, 30s);
          stall = std::max(stall.load(), std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          std::this_thread::sleep_for(10ms);
        }
      });
      base::ChildSpec cmd;
      cmd.program = (dir / "bin" / "claude").string();
      cmd.env = std::vector<std::string>{"PATH=" + (dir / "bin").string()};
      cmd.in = cmd.out = cmd.err = base::Stdio::Pipe;
      cmd.new_group = true;
      const auto began = Clock::now();
      auto child = agent::linux_spawner::spawn(std::move(cmd));
      if (child) (void)agent::register_run(app, agents, "main", std::move(*child), std::nullopt);
      while (page_number(page, "window.__flow.exits") != 1.0) std::this_thread::sleep_for(20ms);
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      stop = true;
      watch.join();
      out.lines_per_s = page_number(page, "window.__flow.lines").value_or(0) / seconds;
      out.program_mib = (double(self) - double(base_self)) / (1 << 20);
      out.web_mib = (double(web) - double(base_web)) / (1 << 20);
      out.worst_stall_ms = stall;
      // What the page's process still holds a while after the run: its garbage, once collected.
      std::this_thread::sleep_for(5s);
      out.web_after_mib =
          (double(test_support::descendants_memory_bytes("WebKitWebProces")) - double(base_web)) / (1 << 20);
      agents->kill_all();
      agents->wait_output_threads();
      app.exit(0);
    });
    return {};
  });
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "bench_agent_output: the shell was not built: %s\n", built.error().c_str());
    std::exit(1);
  }
  (*built)->run();
  driver.join();
  return out;
}

// ---------------------------------------------------------------------------------------------
// The headless road: `lunso-call` with a workspace and "agent_start", its output read here.

Figures headless_road(const fs::path& dir, const std::string& harness) {
  Figures out;
  fs::remove_all(dir / "data");
  fs::remove_all(dir / "home");
  fs::create_directories(dir / "home");
  base::ChildSpec cmd;
  cmd.program = harness;
  cmd.argv = {harness};
  cmd.env = std::vector<std::string>{"HOME=" + (dir / "home").string(),   "XDG_DATA_HOME=" + (dir / "data").string(),
                                     "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                     "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                     "SHELL=" + (dir / "fakesh").string(), "PATH=" + (dir / "bin").string()};
  cmd.in = cmd.out = base::Stdio::Pipe;
  cmd.err = base::Stdio::Inherit;
  auto child = base::spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "bench_agent_output: %s: %s\n", harness.c_str(), std::strerror(child.error()));
    std::exit(1);
  }
  const std::string calls = R"({"cmd":"create_workspace","args":{"name":"ws","inPicked":false}})"
                            "\n"
                            R"({"cmd":"agent_start","args":{"opts":{"permissionMode":"auto"}}})"
                            "\n";
  (void)base::write_fully(child->in.get(), calls.data(), calls.size());
  std::size_t base_self = 0, most = 0;
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop) {
      const std::size_t now = test_support::memory_bytes("VmRSS", child->pid);
      if (!base_self) base_self = now;
      most = std::max(most, now);
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string_view line_mark = R"({"event":"agent-line")";
  const std::string_view exit_mark = R"({"event":"agent-exit")";
  std::size_t lines = 0;
  std::string partial;
  std::vector<char> buf(1 << 16);
  std::optional<Clock::time_point> began;
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(child->out.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = partial.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string_view line(partial.data() + at, nl - at);
      if (line.starts_with(line_mark)) {
        if (!began) began = Clock::now();
        ++lines;
      } else if (line.starts_with(R"({"ok":)") && line.find("\"ok\":0") != std::string_view::npos && !began) {
        began = Clock::now();  // the run's id: the tool starts about now
      } else if (line.starts_with(exit_mark)) {
        ended = true;
      }
    }
    partial.erase(0, at);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began.value_or(Clock::now())).count();
  stop = true;
  watch.join();
  child->in.reset();
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  out.lines_per_s = seconds > 0 ? double(lines) / seconds : 0;
  out.program_mib = (double(most) - double(base_self)) / (1 << 20);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print(const char* road, int turn, const Figures& f) {
  std::printf(
      "{\"bench\":\"agent_output\",\"road\":\"%s\",\"turn\":%d,\"lines_per_s\":%.0f,\"program_peak_mib\":%.1f,"
      "\"web_process_peak_mib\":%.1f,\"web_process_5s_after_mib\":%.1f,\"worst_main_stall_ms\":%.1f}\n",
      road, turn, f.lines_per_s, f.program_mib, f.web_mib, f.web_after_mib, f.worst_stall_ms);
  std::fflush(stdout);
}

} // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string self = fs::canonical("/proc/self/exe").string();
  bench::ensure_display(self, "bench_agent_output");
  const std::string harness = (fs::path(self).parent_path().parent_path() / "lunso-call").string();
  const int seconds = env_int("LUNSO_BENCH_SECONDS", 5);
  const int rounds = env_int("LUNSO_BENCH_ROUNDS", 3);
  test_support::TempDir made("lunso-bench-output");
  const fs::path dir = made.path();
  fs::create_directories(dir / "bin");
  script(dir / "fakesh", "printf '__LUNSO_PATH__%s\\n' '" + (dir / "bin").string() + "'");
  write_tool(dir, seconds);

  std::printf("{\"bench\":\"agent_output\",\"load_before\":\"%s\"}\n", bench::load_average().c_str());
  std::vector<double> page_rates, headless_rates;
  Figures worst_page;
  double worst_headless_mib = 0;
  for (int turn = 0; turn < rounds; ++turn) {
    Figures p = page_road(dir);
    print("page", turn, p);
    page_rates.push_back(p.lines_per_s);
    worst_page.program_mib = std::max(worst_page.program_mib, p.program_mib);
    worst_page.web_mib = std::max(worst_page.web_mib, p.web_mib);
    worst_page.worst_stall_ms = std::max(worst_page.worst_stall_ms, p.worst_stall_ms);
    Figures h = headless_road(dir, harness);
    print("headless", turn, h);
    headless_rates.push_back(h.lines_per_s);
    worst_headless_mib = std::max(worst_headless_mib, h.program_mib);
  }
  const double page = median(page_rates), headless = median(headless_rates);
  std::printf(
      "{\"bench\":\"agent_output\",\"page_lines_per_s\":%.0f,\"headless_lines_per_s\":%.0f,\"ratio\":%.2f,"
      "\"page_program_peak_mib\":%.1f,\"page_web_process_peak_mib\":%.1f,\"headless_peak_mib\":%.1f,"
      "\"worst_main_stall_ms\":%.1f,\"load_after\":\"%s\"}\n",
      page, headless, headless > 0 ? page / headless : 0, worst_page.program_mib, worst_page.web_mib,
      worst_headless_mib, worst_page.worst_stall_ms, bench::load_average().c_str());
  return 0;
}
