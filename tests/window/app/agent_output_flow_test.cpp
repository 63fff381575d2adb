// An agent tool's output at full speed, on the road users are on: a real window and page receive
// every line, in order, while the program and the page's web process keep their memory, the main
// thread keeps answering and "agent_stop" from the page ends the run at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/agent_test_support.h"
#include "desktop/agent/runs.h"
#include "support/process_memory.h"
#include "window/windows/windows_harness.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::page_call;
using shell::testing::wait_for_script;

// The page of the interface, reduced to what this test looks at: it keeps no line, only counts,
// checks that the numbered lines come in order, and times "agent_stop".
const char* kPage = R"(<!doctype html><html><head><meta charset='utf-8'></head><body>flow<script>
window.__flow = {lines: 0, bytes: 0, next: 0, bad: null, longest: 0, exits: []};
window.__lunso.listen('agent-line', (e) => {
  const f = window.__flow, line = e.payload.line;
  f.lines++;
  f.bytes += line.length;
  if (line.length > f.longest) f.longest = line.length;
  if (line.charCodeAt(0) === 123) {
    if (f.bad === null && !line.startsWith('{"seq":' + f.next + ',')) f.bad = f.next + ': ' + line.slice(0, 40);
    f.next++;
  } else if (f.bad === null && /[^x]/.test(line)) {
    f.bad = 'a piece of something else';
  }
});
window.__lunso.listen('agent-exit', (e) => window.__flow.exits.push(e.payload));
window.__stop = async (run) => {
  const t0 = performance.now();
  await window.__lunso.invoke('agent_stop', {run});
  return performance.now() - t0;
};
</script></body></html>)";

std::size_t web_process_memory() { return test_support::descendants_memory_bytes("WebKitWebProces"); }

// While it lives: the most resident memory of this process and of the web processes above what
// they held at its start, and how long the main thread takes to run a posted no-op.
class Watch {
 public:
  explicit Watch(shell::App& app)
      : m_app(app), m_base_self(test_support::memory_bytes("VmRSS")), m_base_web(web_process_memory()) {
    m_memory = std::thread([this] {
      while (!m_stop) {
        m_self = std::max(m_self.load(), test_support::memory_bytes("VmRSS"));
        m_web = std::max(m_web.load(), web_process_memory());
        std::this_thread::sleep_for(50ms);
      }
    });
    m_pings = std::thread([this] {
      while (!m_stop) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ran = m_app.call_main([] {}, 5s);
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        m_took.push_back(ran ? took : 5000.0);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Watch() { stop(); }
  void stop() {
    m_stop = true;
    if (m_memory.joinable()) m_memory.join();
    if (m_pings.joinable()) m_pings.join();
  }
  double self_mib() const { return (double(m_self) - double(m_base_self)) / (1 << 20); }
  double web_mib() const { return (double(m_web) - double(m_base_web)) / (1 << 20); }
  // After stop().
  double ping_p99_ms() {
    if (m_took.empty()) return 0;
    std::sort(m_took.begin(), m_took.end());
    return m_took[std::min(m_took.size() - 1, m_took.size() * 99 / 100)];
  }
  std::size_t pings() const { return m_took.size(); }

 private:
  shell::App& m_app;
  const std::size_t m_base_self, m_base_web;
  std::atomic<std::size_t> m_self{0}, m_web{0};
  std::vector<double> m_took;
  std::atomic<bool> m_stop{false};
  std::thread m_memory, m_pings;
};

// How much more memory each process may hold during a run than before it. Lines: the program
// keeps at most its bounds of events on their way. The page's process holds what the page has
// been handed and the garbage of the lines its script engine has not collected yet, which at
// full speed (100,000 lines a second and more) is several hundred MiB; unbounded, it was
// gigabytes. An endless line: one piece of 64 MiB is out at a time, and the engine copies it on
// either side.
constexpr double kProgramMostMib = 150;
constexpr double kWebProcessMostMib = 600;
constexpr double kOnePieceMostMib = 420;

struct Fixture {
  lunso::testing::FakeTools fake;
  std::shared_ptr<Agents> agents = std::make_shared<Agents>();

  std::uint64_t start(shell::App& app, const std::string& name, const std::string& body) {
    auto child = linux_spawner::spawn(fake.command(fake.tool(name, body)));
    EXPECT_TRUE(child.has_value());
    auto id = register_run(app, agents, "main", std::move(*child), std::nullopt);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  int run(std::function<void(shell::App&)> scenario) {
    return windows_testing::run_app(
        [&](shell::App& app) {
          scenario(app);
          agents->kill_all();
          agents->wait_output_threads();
        },
        [this](shell::Builder& b) { b.state().manage(agents); }, {{"/index.html", kPage}}, 60s,
        [](dispatch::Dispatcher& d) { register_commands(d); });
  }
};

Json flow_of(const shell::WebView& page) { return page_call(page, "return window.__flow;"); }

// A tool numbering its lines of about 80 bytes as fast as it can for a few seconds (blocked or
// not), then writing how many it wrote.
TEST(AgentOutputFlow, LinesAtFullSpeedArriveInOrderWithinTheBounds) {
  Fixture f;
  const std::string count = f.fake.path("count");
  lunso::testing::write_file(f.fake.path("yes.py"),
                             "import sys, time\n"
                             "out = sys.stdout.buffer\n"
                             "end = time.monotonic() + 6\n"
                             "pad = 'x' * 60\n"
                             "i = 0\n"
                             "while time.monotonic() < end:\n"
                             "    out.write(''.join('{\"seq\":%d,\"pad\":\"%s\"}\\n' % (j, pad) for j in range(i, i + 1000)).encode())\n"
                             "    i += 1000\n"
                             "out.flush()\n"
                             "open('" + count + ".tmp', 'w').write(str(i) + '\\n')\n"
                             "import os; os.rename('" + count + ".tmp', '" + count + "')\n");
  const int status = f.run([&](shell::App& app) {
    shell::WebView page = app.window("main")->webview();
    ASSERT_TRUE(wait_for_script(page, "document.readyState === 'complete' && !!window.__flow"));
    Watch watch(app);
    const auto run = f.start(app, "yes", "exec /usr/bin/python3 \"$T/yes.py\"");
    const bool ended = wait_for_script(page, "window.__flow.exits.length === 1", 40s);
    watch.stop();
    std::printf("[ flow ] program +%.0f MiB, web process +%.0f MiB; ping p99 %.1f ms\n", watch.self_mib(),
                watch.web_mib(), watch.ping_p99_ms());
    ASSERT_TRUE(ended) << flow_of(page).dump();
    const std::size_t written = std::stoull(lunso::testing::wait_for_file(count));
    Json seen = flow_of(page);
    EXPECT_EQ(seen["bad"], nullptr);
    EXPECT_EQ(seen["lines"], written) << "every line arrives, once";
    EXPECT_EQ(seen["next"], written);
    EXPECT_EQ(seen["exits"][0]["run"], run);
    EXPECT_EQ(seen["exits"][0]["code"], 0);
    EXPECT_GT(written, 20000u) << "the tool was held back more than a slow terminal would";
    EXPECT_LT(watch.self_mib(), kProgramMostMib);
    EXPECT_LT(watch.web_mib(), kWebProcessMostMib);
    EXPECT_LT(watch.ping_p99_ms(), 100.0) << watch.pings() << " pings";
    std::printf("[ flow ] %zu lines in order\n", written);
  });
  EXPECT_EQ(status, 0);
}

// One line without end: it goes out in pieces, one on its way at a time, and "agent_stop" from
// the page answers at once and ends the run.
TEST(AgentOutputFlow, AnEndlessLineKeepsTheBoundsAndStopsAtOnce) {
  Fixture f;
  const int status = f.run([&](shell::App& app) {
    shell::WebView page = app.window("main")->webview();
    ASSERT_TRUE(wait_for_script(page, "document.readyState === 'complete' && !!window.__flow"));
    Watch watch(app);
    const auto run = f.start(app, "endless", "exec /usr/bin/tr '\\0' x < /dev/zero");
    std::this_thread::sleep_for(5s);
    Json took = page_call(page, "return await window.__stop(" + std::to_string(run) + ");");
    const bool ended = wait_for_script(page, "window.__flow.exits.length === 1", 10s);
    watch.stop();
    std::printf("[ flow ] program +%.0f MiB, web process +%.0f MiB; ping p99 %.1f ms\n", watch.self_mib(),
                watch.web_mib(), watch.ping_p99_ms());
    ASSERT_TRUE(took.is_number()) << took.dump();
    EXPECT_LT(took.get<double>(), 500.0) << "\"agent_stop\" answered late";
    EXPECT_TRUE(ended) << "the run did not end";
    Json seen = flow_of(page);
    EXPECT_EQ(seen["bad"], nullptr);
    EXPECT_GT(seen["bytes"].get<double>(), 0);
    EXPECT_LE(seen["longest"].get<double>(), double(Agents::kMaxLinePiece));
    EXPECT_LT(watch.self_mib(), kOnePieceMostMib);
    EXPECT_LT(watch.web_mib(), kOnePieceMostMib);
    EXPECT_LT(watch.ping_p99_ms(), 100.0) << watch.pings() << " pings";
    std::printf("[ flow ] %.0f MiB in %d pieces; stop answered in %.0f ms\n", seen["bytes"].get<double>() / (1 << 20),
                seen["lines"].get<int>(), took.get<double>());
  });
  EXPECT_EQ(status, 0);
}

} // namespace
} // namespace lunso::agent
