// Round trips through the MCP bridge and endpoint, timed against a plain loopback echo in the
// same run. Ours: a JSON-RPC line written to the standard input of `lunso --mcp <file> --panel
// main`, carried to the endpoint (running here through the command harness), handed to an
// "mcp-request" listener that answers with "mcp_reply" of the same line, and read back from the
// bridge's standard output. Baseline: the same line written to a loopback TCP connection and read
// back from a thread that echoes it. Prints one JSON line per size: medians, p99s and the ratio of
// the medians (ours / baseline).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/json.h"
#include "base/net.h"
#include "base/sync.h"
#include "desktop/mcp/commands.h"
#include "desktop/mcp/endpoint.h"
#include "dispatch/headless_app.h"

namespace {

using namespace lunso;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// A JSON-RPC request line of exactly `size` bytes (without its "\n").
std::string request_line(std::size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")";
  const std::string tail = R"("}}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct Stats {
  double median_us = 0;
  double p99_us = 0;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return Stats{at(0.5), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The baseline: a thread echoing each line of a loopback connection.
std::vector<double> echo_round_trips(const std::string& line, int count) {
  auto listener = base::listen_loopback(0);
  if (!listener) return {};
  std::thread echo([fd = listener->fd.get()] {
    auto conn = base::accept_connection(fd);
    if (!conn) return;
    base::BufferedReader reader(conn->get());
    while (auto got = reader.read_line(kNoLimit)) {
      got->push_back('\n');
      if (!base::write_all(conn->get(), *got)) break;
    }
  });
  std::vector<double> out;
  {
    auto client = base::connect_loopback(listener->port, std::chrono::seconds(5));
    if (!client) std::abort();
    base::BufferedReader reader(client->get());
    const std::string sent = line + "\n";
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!base::write_all(client->get(), sent)) std::abort();
      auto back = reader.read_line(kNoLimit);
      out.push_back(micros(Clock::now() - start));
      if (!back || back->size() != line.size()) std::abort();
    }
  }
  echo.join();
  return out;
}

void report(const char* name, const Stats& ours, const Stats& base, int count, double to_listener, double reply_call,
            double to_stdout) {
  std::printf(
      "{\"bench\":\"%s\",\"round_trips\":%d,\"ours_median_us\":%.1f,\"baseline\":\"loopback TCP echo thread\","
      "\"baseline_median_us\":%.1f,\"ratio\":%.3f,\"ours_p99_us\":%.1f,\"baseline_p99_us\":%.1f,"
      "\"to_listener_median_us\":%.1f,\"reply_call_median_us\":%.1f,\"to_stdout_median_us\":%.1f}\n",
      name, count, ours.median_us, base.median_us, ours.median_us / base.median_us, ours.p99_us, base.p99_us,
      to_listener, reply_call, to_stdout);
  std::fflush(stdout);
}

} // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/lunso-bench-mcp-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return 1;

  dispatch::Harness harness([](dispatch::Dispatcher& d) {
    mcp::register_commands(d);
  });
  // The listener: every "mcp-request" reaches the main thread, which answers it.
  base::Channel<std::pair<std::uint64_t, std::string>> requests(1024);
  harness.app().set_event_callback([&](const dispatch::RecordedEvent& e) {
    if (e.name != mcp::kRequestEvent) return;
    requests.send({e.payload["conn"].get<std::uint64_t>(), e.payload["line"].get<std::string>()});
  });
  mcp::InitParams params;
  params.app_data_dir = root + "/data";
  if (!mcp::init(harness.app(), std::move(params))) return 1;
  harness.call("mcp_ready");

  base::ChildSpec cmd;
  cmd.program = LUNSO_PROGRAM;
  cmd.argv = {LUNSO_PROGRAM, "--mcp", root + "/data/mcp-endpoint.json", "--panel", "main"};
  cmd.in = base::Stdio::Pipe;
  cmd.out = base::Stdio::Pipe;
  auto bridge = base::spawn(cmd);
  if (!bridge) return 1;
  base::BufferedReader out(bridge->out.get());

  // Each round trip, and its three legs: standard input to the listener, the "mcp_reply" call,
  // and from its return to the line on standard output.
  struct Legs {
    std::vector<double> total, to_listener, reply_call, to_stdout;
  };
  const auto ours = [&](const std::string& line, int count) {
    Legs legs;
    const std::string sent = line + "\n";
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!base::write_all(bridge->in.get(), sent)) std::abort();
      auto request = requests.receive();
      if (!request) std::abort();
      const auto heard = Clock::now();
      harness.call("mcp_reply", base::Json{{"conn", request->first}, {"line", request->second}});
      const auto replied = Clock::now();
      auto back = out.read_line(kNoLimit);
      const auto end = Clock::now();
      if (!back || back->size() != line.size()) std::abort();
      legs.total.push_back(micros(end - start));
      legs.to_listener.push_back(micros(heard - start));
      legs.reply_call.push_back(micros(replied - heard));
      legs.to_stdout.push_back(micros(end - replied));
      harness.app().clear_events();
    }
    return legs;
  };

  struct Case {
    const char* name;
    std::size_t bytes;
    int count;
  };
  for (const Case& c : {Case{"mcp_round_trip_200B", 200, 10'000}, Case{"mcp_round_trip_100KiB", 100 * 1024, 200}}) {
    const std::string line = request_line(c.bytes);
    (void)ours(line, std::max(10, c.count / 20));  // warm up
    Legs legs = ours(line, c.count);
    const Stats theirs = stats(echo_round_trips(line, c.count));
    report(c.name, stats(legs.total), theirs, c.count,
           stats(legs.to_listener).median_us, stats(legs.reply_call).median_us, stats(legs.to_stdout).median_us);
  }

  bridge->in.reset();
  (void)base::wait_child(bridge->pid);
  std::filesystem::remove_all(root);
  return 0;
}
