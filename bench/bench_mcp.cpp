// Round trips through the MCP bridge and endpoint, timed against a plain loopback echo in the
// same run. Ours: a JSON-RPC line written to the standard input of `lunso --mcp <file> --panel
// main`, carried to the endpoint, delivered as "mcp-request" by the main thread's loop to a
// stand-in for the interface that answers with "mcp_reply" of the same line, and read back from
// the bridge's standard output. The application side runs as `lunso` runs it: commands go
// through the dispatcher on the main thread and to the program's runtime (its workers and
// blocking pool), events are built as the shell builds them and delivered from the main queue by
// a GLib main loop.
// Baseline: the same line written to a loopback TCP connection and read back from a thread that
// echoes it. The two alternate round trip by round trip, so that both meet the same load.
// Prints one JSON line per size: medians, p99s and the ratio of the medians (ours / baseline).
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/net.h"
#include "desktop/mcp/commands.h"
#include "desktop/mcp/endpoint.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"
#include "shell/app_handle.h"
#include "shell/main_queue.h"
#include "shell/runtime.h"

namespace {

using namespace lunso;
using Clock = std::chrono::steady_clock;
using base::Json;
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The application without windows, as `lunso` runs it: the default runtime (one worker per
// processor, the growable blocking pool), a main queue drained on the main thread's GLib loop,
// and every event turned into the script the shell would evaluate in each window. The windows
// are one stand-in for the interface, called on the main thread with that script.
class LoopApp final : public shell::AppHandle {
 public:
  using Interface = std::function<void(std::string_view script)>;
  using Emitted = std::function<void()>;

  LoopApp() {
    auto self = std::make_shared<std::weak_ptr<shell::MainQueue>>();
    m_queue = std::make_shared<shell::MainQueue>([self] {
      auto queue = self->lock();
      if (!queue) return;
      g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<shell::MainQueue>(std::move(queue)), drop);
    });
    *self = m_queue;
    m_queue->bind_to_current_thread();
  }
  ~LoopApp() override {
    m_queue->close();
    m_runtime.shutdown();
  }

  void set_interface(Interface interface, Emitted emitted) {
    m_interface = std::move(interface);
    m_emitted = std::move(emitted);
  }

  // The main loop, until `quit`.
  void run() {
    while (!m_quit) g_main_context_iteration(nullptr, TRUE);
  }
  void quit() {
    post_main([this] { m_quit = true; });
  }

  shell::StateRegistry& state() override { return m_state; }
  void emit(std::string_view event, const Json& payload) override {
    m_emitted();
    std::string script = "window.__lunso && window.__lunso._dispatch(";
    script += base::dump_json(Json(std::string(event)));
    script += ',';
    script += base::dump_json(payload);
    script += ')';
    auto deliver = [this, script = std::move(script)] { m_interface(script); };
    if (on_main_thread()) {
      deliver();
    } else {
      m_queue->post(std::move(deliver));
    }
  }
  void emit_to(std::string_view, std::string_view event, const Json& payload) override { emit(event, payload); }
  bool on_main_thread() const override { return m_queue->on_main_thread(); }
  void post_main(std::function<void()> fn) override { m_queue->post(std::move(fn)); }
  void spawn(std::function<void()> task) override { m_runtime.spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> job) override { m_runtime.spawn_blocking(std::move(job)); }
  void exit(int) override { quit(); }
  void restart() override { quit(); }

 private:
  static gboolean drain(gpointer data) {
    (*static_cast<std::shared_ptr<shell::MainQueue>*>(data))->drain();
    return G_SOURCE_REMOVE;
  }
  static void drop(gpointer data) { delete static_cast<std::shared_ptr<shell::MainQueue>*>(data); }

  shell::StateRegistry m_state;
  shell::Runtime m_runtime;
  std::shared_ptr<shell::MainQueue> m_queue;
  Interface m_interface;
  Emitted m_emitted;
  bool m_quit = false;
};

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

// The baseline: a thread echoing each line of a loopback connection.
class Echo {
 public:
  Echo() {
    auto listener = base::listen_loopback(0);
    if (!listener) std::abort();
    m_thread = std::thread([fd = std::move(listener->fd)] {
      auto conn = base::accept_connection(fd.get());
      if (!conn) return;
      base::BufferedReader reader(conn->get());
      while (auto got = reader.read_line(kNoLimit)) {
        got->push_back('\n');
        if (!base::write_all(conn->get(), *got)) break;
      }
    });
    auto client = base::connect_loopback(listener->port, std::chrono::seconds(5));
    if (!client) std::abort();
    m_client = std::move(*client);
    m_reader = std::make_unique<base::BufferedReader>(m_client.get());
  }
  ~Echo() {
    m_client.close();
    m_thread.join();
  }
  double round_trip(const std::string& sent, std::size_t size) {
    const auto start = Clock::now();
    if (!base::write_all(m_client.get(), sent)) std::abort();
    auto back = m_reader->read_line(kNoLimit);
    const double took = micros(Clock::now() - start);
    if (!back || back->size() != size) std::abort();
    return took;
  }

 private:
  std::thread m_thread;
  base::Fd m_client;
  std::unique_ptr<base::BufferedReader> m_reader;
};

// One request is in flight at a time: when the endpoint emitted it, when the stand-in interface
// heard it and when "mcp_reply" answered it.
struct Marks {
  std::atomic<Clock::time_point> emitted{};
  std::atomic<Clock::time_point> heard{};
  std::atomic<Clock::time_point> replied{};
  std::atomic<bool> answered{false};
  std::atomic<bool> failed{false};
};

void report(const char* name, const Stats& ours, const Stats& base, int count, double to_endpoint, double to_listener,
            double reply_call, double to_stdout) {
  std::printf(
      "{\"bench\":\"%s\",\"round_trips\":%d,\"ours_median_us\":%.1f,\"baseline\":\"loopback TCP echo thread\","
      "\"baseline_median_us\":%.1f,\"ratio\":%.3f,\"ours_p99_us\":%.1f,\"baseline_p99_us\":%.1f,"
      "\"to_endpoint_median_us\":%.1f,\"to_listener_median_us\":%.1f,\"reply_call_median_us\":%.1f,"
      "\"to_stdout_median_us\":%.1f}\n",
      name, count, ours.median_us, base.median_us, ours.median_us / base.median_us, ours.p99_us, base.p99_us,
      to_endpoint, to_listener, reply_call, to_stdout);
  std::fflush(stdout);
}

// The agent's side: the bridge, the round trips and the report. Runs beside the main loop.
void drive(const std::string& endpoint_file, Marks& marks) {
  base::ChildSpec cmd;
  cmd.program = LUNSO_PROGRAM;
  cmd.argv = {LUNSO_PROGRAM, "--mcp", endpoint_file, "--panel", "main"};
  cmd.in = base::Stdio::Pipe;
  cmd.out = base::Stdio::Pipe;
  auto bridge = base::spawn(cmd);
  if (!bridge) std::abort();
  base::BufferedReader out(bridge->out.get());
  Echo echo;

  // Each round trip, and its four legs: standard input to the endpoint's event, on to the
  // listener on the main thread, the "mcp_reply" call, and from its answer to the line on
  // standard output.
  struct Legs {
    std::vector<double> total, to_endpoint, to_listener, reply_call, to_stdout, echo;
  };
  const auto run = [&](const std::string& line, int count) {
    Legs legs;
    const std::string sent = line + "\n";
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!base::write_all(bridge->in.get(), sent)) std::abort();
      auto back = out.read_line(kNoLimit);
      const auto end = Clock::now();
      // The answer may come a moment after the line.
      marks.answered.wait(false);
      marks.answered = false;
      if (!back || back->size() != line.size() || marks.failed) std::abort();
      legs.total.push_back(micros(end - start));
      const auto emitted = marks.emitted.load();
      const auto heard = marks.heard.load();
      const auto replied = marks.replied.load();
      legs.to_endpoint.push_back(micros(emitted - start));
      legs.to_listener.push_back(micros(heard - emitted));
      legs.reply_call.push_back(micros(replied - heard));
      legs.to_stdout.push_back(micros(end - replied));
      legs.echo.push_back(echo.round_trip(sent, line.size()));
    }
    return legs;
  };

  struct Case {
    const char* name;
    std::size_t bytes;
    int count;
  };
  for (const Case& c : {Case{"mcp_round_trip_200B", 200, 10'000}, Case{"mcp_round_trip_100KiB", 100 * 1024, 1000}}) {
    const std::string line = request_line(c.bytes);
    (void)run(line, std::max(10, c.count / 20));  // warm up
    Legs legs = run(line, c.count);
    report(c.name, stats(legs.total), stats(legs.echo), c.count, stats(legs.to_endpoint).median_us,
           stats(legs.to_listener).median_us, stats(legs.reply_call).median_us, stats(legs.to_stdout).median_us);
  }

  bridge->in.reset();
  (void)base::wait_child(bridge->pid);
}

} // namespace

int main() {
  base::return_large_blocks();  // as the program does at its start
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/lunso-bench-mcp-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return 1;

  LoopApp app;
  dispatch::Dispatcher dispatcher(app);
  mcp::register_commands(dispatcher);
  Marks marks;
  // The interface: every "mcp-request" is answered with its own line. Reading the event's
  // payload stands for the shell's reading of the reply's body, which the bench leaves out.
  const std::string prefix = "window.__lunso && window.__lunso._dispatch(\"" + std::string(mcp::kRequestEvent) + "\",";
  app.set_interface([&](std::string_view script) {
    marks.heard = Clock::now();
    if (!script.starts_with(prefix) || !script.ends_with(')')) std::abort();
    auto payload = base::parse_strict(script.substr(prefix.size(), script.size() - prefix.size() - 1));
    if (!payload) std::abort();
    Json body = Json::object();
    body["conn"] = (*payload)["conn"];
    body["line"] = std::move((*payload)["line"]);
    shell::Responder responder([&](shell::Reply reply) {
      marks.replied = Clock::now();
      if (!std::holds_alternative<Json>(reply)) marks.failed = true;
      if (!app.on_main_thread()) app.post_main([] {});  // the shell answers the page on the main thread
      marks.answered = true;
      marks.answered.notify_one();
    });
    dispatcher.dispatch_command(dispatch::app_page_call("mcp_reply", std::move(body)), responder);
  }, [&] { marks.emitted = Clock::now(); });

  mcp::InitParams params;
  params.app_data_dir = root + "/data";
  if (!mcp::init(app, std::move(params))) return 1;
  dispatcher.dispatch_command(dispatch::app_page_call("mcp_ready", Json::object()), shell::Responder([](shell::Reply) {}));

  std::thread driver([&] {
    drive(root + "/data/mcp-endpoint.json", marks);
    app.quit();
  });
  app.run();
  driver.join();
  std::filesystem::remove_all(root);
  return 0;
}
