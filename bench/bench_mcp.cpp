// Round trips through the MCP bridge and endpoint, timed beside their floor and a plain loopback
// echo in the same run.
// Ours: a JSON-RPC line written to the standard input of `lunso --mcp <file> --panel main`,
// carried to the endpoint, delivered as "mcp-request" by the main thread's loop to a stand-in for
// the interface that answers with "mcp_reply" of the same line, and read back from the bridge's
// standard output. The application side runs as `lunso` runs it: commands go through the
// dispatcher on the main thread and to the program's runtime (its workers and blocking pool),
// events are built as the shell builds them and delivered from the main queue by a GLib main loop.
// Floor: the same hops doing none of our work. A bridge process (this program, started with
// --floor-bridge) copies bytes between its pipes and a loopback connection; a reader thread per
// connection hands each line to a main thread through a GLib idle source; that thread writes
// the line back. What ours takes above it is the program's own per-message work. A second floor
// hands the line over as ours does, by a queue and an eventfd that the main loop watches.
// Echo: the line written to a loopback connection and read back from a thread that echoes it.
// The four alternate round trip by round trip, the order turning, so that all meet the same load.
// Cases: a request of 200 bytes and one of 100 KiB, and a pipelined round (a notification and a
// request of 200 bytes written together, as agents start). Prints one JSON line per case: the
// machine's load before and after, medians and p99s, ours / floor (both) and ours / echo over the whole run and ours / floor round by round, the medians
// of the four legs of ours and of the floors side by side, and the processor time each road
// takes per round trip (its bridge process and its endpoint's threads; ours counts the stand-in
// interface's reading of the event too). The processor time hardly moves with the machine's
// load, the round trips' wall time moves with every wake-up.
#include <fcntl.h>
#include <glib.h>
#include <glib-unix.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/executable.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/net.h"
#include "base/thread_name.h"
#include "desktop/mcp/mcp_commands.h"
#include "desktop/mcp/endpoint.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"
#include "machine_load.h"
#include "shell/app.h"
#include "shell/app_handle.h"
#include "shell/main_loop_queue.h"
#include "shell/main_queue.h"
#include "shell/runtime.h"
#include "support/temp_dir.h"

namespace {

using namespace lunso;
using Clock = std::chrono::steady_clock;
using bench::load_average;
using base::Json;
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
constexpr std::string_view kFloorBridge = "--floor-bridge";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Processor time (user and system) of a process or thread as /proc/<...>/stat gives it, in us;
// its name (the thread's) in `name` when asked for.
double cpu_us(const std::string& stat_path, std::string* name = nullptr) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = text.substr(open + 1, close - open - 1);
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) rest >> field;
  unsigned long long user = 0, system = 0;
  rest >> user >> system;
  return double(user + system) * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

// The processor time each road has taken so far: its bridge process, and on this side the
// threads of its endpoint (ours: every thread but the floors', the echo's and the driver's).
struct RoadTimes {
  double ours = 0, floor = 0, floor_eventfd = 0;

  static RoadTimes now(pid_t ours_bridge, pid_t floor_bridge, pid_t floor_eventfd_bridge) {
    RoadTimes out;
    out.ours = cpu_us("/proc/" + std::to_string(ours_bridge) + "/stat");
    out.floor = cpu_us("/proc/" + std::to_string(floor_bridge) + "/stat");
    out.floor_eventfd = cpu_us("/proc/" + std::to_string(floor_eventfd_bridge) + "/stat");
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      const double us = cpu_us(task.path().string() + "/stat", &name);
      if (name.starts_with("floorfd-")) {
        out.floor_eventfd += us;
      } else if (name.starts_with("floor-")) {
        out.floor += us;
      } else if (name != "echo" && name != "driver") {
        out.ours += us;
      }
    }
    return out;
  }
  RoadTimes per_trip(const RoadTimes& before, std::size_t trips) const {
    const double n = double(std::max<std::size_t>(trips, 1));
    return RoadTimes{(ours - before.ours) / n, (floor - before.floor) / n, (floor_eventfd - before.floor_eventfd) / n};
  }
};

// The application without windows, as `lunso` runs it: the default runtime (one worker per
// processor, the growable blocking pool), a main queue drained on the main thread's GLib loop,
// and every event turned into the script the shell would evaluate in each window. The windows
// are one stand-in for the interface, called on the main thread with that script.
class LoopApp final : public shell::AppHandle {
 public:
  using Interface = std::function<void(std::string_view script)>;
  using Emitted = std::function<void()>;

  LoopApp() {
    auto queue = shell::main_loop_queue(nullptr);
    if (!queue) std::abort();
    m_queue = std::move(*queue);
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
  void emit(std::string_view event, const Json& payload) override { emit_holding(event, payload, nullptr); }
  void emit_holding(std::string_view event, const Json& payload, std::shared_ptr<const void> held) override {
    m_emitted();
    auto deliver = [this, script = shell::event_text(event, payload), held = std::move(held)] { m_interface(script); };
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
  shell::StateRegistry m_state;
  shell::Runtime m_runtime;
  std::shared_ptr<shell::MainQueue> m_queue;
  Interface m_interface;
  Emitted m_emitted;
  bool m_quit = false;
};

// A notification sent together with a request in the pipelined round, as agents send
// "notifications/initialized" and "tools/list" at their start. Nothing answers it.
const std::string kNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
bool is_notification(std::string_view line) { return line.starts_with(R"({"jsonrpc":"2.0","method")"); }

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

// ---- The floor: the road's hops, none of its work ----

// Lines of a descriptor, each without its "\n": one buffer, grown only for a line that does not
// fit, nothing cleared or checked.
class FloorLines {
 public:
  explicit FloorLines(int fd) : m_fd(fd), m_buffer(std::size_t(1) << 20) {}

  bool next(std::string& line) {
    for (;;) {
      if (const void* nl = std::memchr(m_buffer.data() + m_scanned, '\n', m_end - m_scanned)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - m_buffer.data());
        line.assign(m_buffer.data() + m_begin, at - m_begin);
        m_begin = m_scanned = at + 1;
        if (m_begin == m_end) m_begin = m_end = m_scanned = 0;
        return true;
      }
      m_scanned = m_end;
      if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_scanned -= m_begin;
        m_begin = 0;
      }
      if (m_end == m_buffer.size()) m_buffer.resize(m_buffer.size() * 2);
      ssize_t n;
      do {
        n = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      m_end += static_cast<std::size_t>(n);
    }
  }

 private:
  int m_fd;
  std::vector<char> m_buffer;
  std::size_t m_begin = 0, m_end = 0, m_scanned = 0;  // [m_begin, m_end) unread, searched to m_scanned
};

// One request is in flight on a road at a time: when its endpoint handed it on (ours: emitted
// the event), when the main thread took it up (ours: the stand-in interface heard it) and when the
// answer was written ("mcp_reply" answered).
struct Marks {
  std::atomic<Clock::time_point> emitted{};
  std::atomic<Clock::time_point> heard{};
  std::atomic<Clock::time_point> replied{};
  std::atomic<bool> answered{false};
  std::atomic<bool> failed{false};

  void answer() {
    replied = Clock::now();
    answered = true;
  }
};

bool write_whole(int fd, const char* data, std::size_t size) { return base::write_fully(fd, data, size).has_value(); }

// How the floor's reader hands a line to its main thread: an idle source attached from the
// reader's thread, or a mutex-guarded queue and an eventfd that the main loop watches (the
// hand-over ours uses).
enum class Handoff { GLibIdle, EventFd };

// The floor's endpoint: a reader thread per connection hands each line to the floor's main
// thread, which runs a GLib main loop of its own; the main thread writes the line back. The main
// thread is not ours: work of ours that trails a round trip does not hold it.
class FloorServer {
 public:
  // Its threads' names begin with `name`, so that their processor time can be told apart.
  FloorServer(Marks& marks, Handoff handoff, std::string name)
      : m_marks(marks), m_handoff(handoff), m_name(std::move(name)), m_context(g_main_context_new()) {
    auto listener = base::listen_loopback(0);
    if (!listener) std::abort();
    m_port = listener->port;
    m_listener = std::move(listener->fd);
    if (m_handoff == Handoff::EventFd) {
      m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!m_wake) std::abort();
      GSource* source = g_unix_fd_source_new(m_wake.get(), G_IO_IN);
      g_source_set_callback(source, G_SOURCE_FUNC(on_wake), this, nullptr);
      g_source_attach(source, m_context);
      g_source_unref(source);
    }
    m_main = std::thread([this] {
      base::set_thread_name(m_name + "-main");
      g_main_context_push_thread_default(m_context);
      while (!m_quit.load()) g_main_context_iteration(m_context, TRUE);
      g_main_context_pop_thread_default(m_context);
    });
    m_accept = std::thread([this] {
      base::set_thread_name(m_name + "-accept");
      while (auto conn = base::accept_connection(m_listener.get())) {
        std::lock_guard lock(m_mutex);
        m_readers.emplace_back([this, fd = conn->get()] { read_lines(fd); });
        m_conns.push_back(std::move(*conn));
      }
    });
  }
  ~FloorServer() {
    ::shutdown(m_listener.get(), SHUT_RDWR);
    m_accept.join();
    for (base::Fd& conn : m_conns) ::shutdown(conn.get(), SHUT_RDWR);
    for (std::thread& reader : m_readers) reader.join();
    m_quit = true;
    g_main_context_wakeup(m_context);
    m_main.join();
    g_main_context_unref(m_context);
  }

  std::uint16_t port() const { return m_port; }

 private:
  struct Item {
    int fd;
    std::string line;
    Marks& marks;
  };

  static void answer(Item& item) {
    item.marks.heard = Clock::now();
    if (is_notification(item.line)) return;
    item.line.push_back('\n');
    (void)write_whole(item.fd, item.line.data(), item.line.size());
    item.marks.answer();
  }

  static gboolean reply(gpointer data) {
    answer(*static_cast<Item*>(data));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_wake(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<FloorServer*>(data);
    std::uint64_t count;
    (void)::read(fd, &count, sizeof count);
    std::deque<Item> taken;
    {
      std::lock_guard lock(self->m_items_mutex);
      taken.swap(self->m_items);
    }
    for (Item& item : taken) answer(item);
    return G_SOURCE_CONTINUE;
  }

  void hand_over(Item item) {
    if (m_handoff == Handoff::EventFd) {
      bool was_empty;
      {
        std::lock_guard lock(m_items_mutex);
        was_empty = m_items.empty();
        m_items.push_back(std::move(item));
      }
      const std::uint64_t one = 1;
      if (was_empty) (void)::write(m_wake.get(), &one, sizeof one);
      return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, reply, new Item(std::move(item)), [](gpointer data) { delete static_cast<Item*>(data); });
    g_source_attach(source, m_context);
    g_source_unref(source);
  }

  void read_lines(int fd) {
    base::set_thread_name(m_name + "-reader");
    FloorLines lines(fd);
    std::string line;
    while (lines.next(line)) {
      m_marks.emitted = Clock::now();
      hand_over(Item{fd, std::move(line), m_marks});
      line = std::string();
    }
  }

  Marks& m_marks;
  Handoff m_handoff;
  std::string m_name;
  GMainContext* m_context;
  base::Fd m_wake;
  std::mutex m_items_mutex;
  std::deque<Item> m_items;
  base::Fd m_listener;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_quit{false};
  std::thread m_main;
  std::thread m_accept;
  std::mutex m_mutex;
  std::list<std::thread> m_readers;
  std::list<base::Fd> m_conns;
};

// The floor's bridge, in a process of its own as ours is: standard input to the connection on
// this thread, the connection to standard output on a pump thread, plain byte copies.
int floor_bridge(std::uint16_t port) {
  base::set_thread_name("floor-bridge");
  auto stream = base::connect_loopback(port, std::chrono::seconds(5));
  if (!stream) return 1;
  (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  std::thread([fd = stream->get()] {
    base::set_thread_name("floor-pump");
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0 || !write_whole(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(n))) ::_exit(0);
    }
  }).detach();
  std::vector<char> buffer(std::size_t(1) << 20);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0 || !write_whole(stream->get(), buffer.data(), static_cast<std::size_t>(n))) break;
  }
  ::shutdown(stream->get(), SHUT_WR);
  return 0;
}

// ---- The channels ----

// A bridge process and the round trips through it: the line written to its standard input, read
// back from its standard output.
class Piped {
 public:
  explicit Piped(std::vector<std::string> argv) {
    base::ChildSpec cmd;
    cmd.program = argv.front();
    cmd.argv = std::move(argv);
    cmd.in = base::Stdio::Pipe;
    cmd.out = base::Stdio::Pipe;
    auto child = base::spawn(cmd);
    if (!child) std::abort();
    m_child = std::move(*child);
    m_out = std::make_unique<base::BufferedReader>(m_child.out.get());
  }
  ~Piped() {
    m_child.in.reset();
    (void)base::wait_child(m_child.pid);
  }
  pid_t pid() const { return m_child.pid; }

  struct Trip {
    Clock::time_point start, end;
    double us() const { return micros(end - start); }
  };
  // The line written to the bridge's standard input and read back from its standard output.
  Trip round_trip(const std::string& sent, std::size_t size) {
    Trip trip;
    trip.start = Clock::now();
    if (!write_whole(m_child.in.get(), sent.data(), sent.size())) std::abort();
    auto back = m_out->read_line(kNoLimit);
    trip.end = Clock::now();
    if (!back || back->size() != size) std::abort();
    return trip;
  }

 private:
  base::Child m_child;
  std::unique_ptr<base::BufferedReader> m_out;
};

// The baseline: a thread echoing each line of a loopback connection.
class Echo {
 public:
  Echo() {
    auto listener = base::listen_loopback(0);
    if (!listener) std::abort();
    m_thread = std::thread([fd = std::move(listener->fd)] {
      base::set_thread_name("echo");
      auto conn = base::accept_connection(fd.get());
      if (!conn) return;
      base::BufferedReader reader(conn->get());
      while (auto got = reader.read_line(kNoLimit)) {
        if (is_notification(*got)) continue;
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

// A road's four legs: standard input to the endpoint's hand-over, on to the main thread, the
// answer there, and from the answer's write to the line on standard output.
struct Legs {
  std::vector<double> to_endpoint, to_main, answer, to_stdout;
  void add(const Piped::Trip& trip, const Marks& marks) {
    const auto emitted = marks.emitted.load(), heard = marks.heard.load(), replied = marks.replied.load();
    to_endpoint.push_back(micros(emitted - trip.start));
    to_main.push_back(micros(heard - emitted));
    answer.push_back(micros(replied - heard));
    to_stdout.push_back(micros(trip.end - replied));
  }
  void append(const Legs& more) {
    for (auto [to, from] : {std::pair{&to_endpoint, &more.to_endpoint}, std::pair{&to_main, &more.to_main},
                            std::pair{&answer, &more.answer}, std::pair{&to_stdout, &more.to_stdout}}) {
      to->insert(to->end(), from->begin(), from->end());
    }
  }
  std::string medians() const {
    char out[160];
    std::snprintf(out, sizeof out, "{\"to_endpoint\":%.1f,\"to_main\":%.1f,\"answer\":%.1f,\"to_stdout\":%.1f}",
                  stats(to_endpoint).median_us, stats(to_main).median_us, stats(answer).median_us,
                  stats(to_stdout).median_us);
    return out;
  }
};

// Each channel's round trips, and the legs of ours and of the two floors.
struct Samples {
  std::vector<double> ours, floor, floor_eventfd, echo;
  Legs ours_legs, floor_legs, floor_eventfd_legs;
  void append(const Samples& more) {
    for (auto [to, from] : {std::pair{&ours, &more.ours}, std::pair{&floor, &more.floor},
                            std::pair{&floor_eventfd, &more.floor_eventfd}, std::pair{&echo, &more.echo}}) {
      to->insert(to->end(), from->begin(), from->end());
    }
    ours_legs.append(more.ours_legs);
    floor_legs.append(more.floor_legs);
    floor_eventfd_legs.append(more.floor_eventfd_legs);
  }
};

std::string figures(const std::vector<double>& values, const char* format) {
  std::string out = "[";
  char number[32];
  for (double v : values) {
    std::snprintf(number, sizeof number, format, v);
    if (out.size() > 1) out += ',';
    out += number;
  }
  return out + "]";
}

void report(const char* name, int rounds, int count, const std::string& load_before, const Samples& all,
            const std::vector<double>& ours_to_floor_by_round, const RoadTimes& cpu) {
  const Stats ours = stats(all.ours), floor = stats(all.floor), floor_eventfd = stats(all.floor_eventfd),
              echo = stats(all.echo);
  std::printf(
      "{\"bench\":\"%s\",\"load_before\":\"%s\",\"load_after\":\"%s\",\"rounds\":%d,\"round_trips_per_round\":%d,"
      "\"ours_median_us\":%.1f,\"floor_median_us\":%.1f,\"floor_eventfd_median_us\":%.1f,\"echo_median_us\":%.1f,"
      "\"ours_to_floor\":%.3f,\"ours_to_floor_eventfd\":%.3f,\"ours_to_echo\":%.3f,\"floor_to_echo\":%.3f,"
      "\"ours_to_floor_by_round\":%s,"
      "\"ours_p99_us\":%.1f,\"floor_p99_us\":%.1f,\"floor_eventfd_p99_us\":%.1f,\"echo_p99_us\":%.1f,"
      "\"floor\":\"bridge process, reader thread, GLib idle source to a main thread, reply written there, no work\","
      "\"floor_eventfd\":\"the same, handed over by a queue and an eventfd the main loop watches\","
      "\"baseline\":\"loopback TCP echo thread\",\"ours_legs_median_us\":%s,\"floor_legs_median_us\":%s,"
      "\"floor_eventfd_legs_median_us\":%s,\"cpu_us_per_trip\":{\"ours\":%.1f,\"floor\":%.1f,"
      "\"floor_eventfd\":%.1f},\"ours_cpu_to_floor_eventfd\":%.3f}\n",
      name, load_before.c_str(), load_average().c_str(), rounds, count, ours.median_us, floor.median_us,
      floor_eventfd.median_us, echo.median_us, ours.median_us / floor.median_us,
      ours.median_us / floor_eventfd.median_us, ours.median_us / echo.median_us, floor.median_us / echo.median_us,
      figures(ours_to_floor_by_round, "%.3f").c_str(), ours.p99_us, floor.p99_us, floor_eventfd.p99_us, echo.p99_us,
      all.ours_legs.medians().c_str(), all.floor_legs.medians().c_str(), all.floor_eventfd_legs.medians().c_str(),
      cpu.ours, cpu.floor, cpu.floor_eventfd, cpu.ours / cpu.floor_eventfd);
  std::fflush(stdout);
}

// The agent's side: the bridges, the round trips and the report. Runs beside the main loop.
void drive(const std::string& endpoint_file, const std::string& self, Marks& marks) {
  Marks floor_marks, floor_eventfd_marks;
  FloorServer floor_server(floor_marks, Handoff::GLibIdle, "floor");
  FloorServer floor_eventfd_server(floor_eventfd_marks, Handoff::EventFd, "floorfd");
  Piped ours({LUNSO_PROGRAM, "--mcp", endpoint_file, "--panel", "main"});
  Piped floor({self, std::string(kFloorBridge), std::to_string(floor_server.port())});
  Piped floor_eventfd({self, std::string(kFloorBridge), std::to_string(floor_eventfd_server.port())});
  Echo echo;

  const auto trip = [](Piped& road, Marks& marks, const std::string& sent, std::size_t size, std::vector<double>& us,
                       Legs& legs) {
    const Piped::Trip trip = road.round_trip(sent, size);
    // The answer's mark may come a moment after the line.
    while (!marks.answered.load()) std::this_thread::yield();
    marks.answered = false;
    if (marks.failed) std::abort();
    us.push_back(trip.us());
    legs.add(trip, marks);
  };
  // Every channel once per step, the order turning from step to step. A pipelined round sends the
  // notification and the request in one write and waits for the request's answer.
  const auto run = [&](const std::string& line, int count, bool pipelined) {
    Samples out;
    const std::string sent = (pipelined ? kNotification + "\n" : std::string()) + line + "\n";
    for (int i = 0; i < count; ++i) {
      for (int k = 0; k < 4; ++k) {
        switch ((i + k) % 4) {
          case 0: trip(ours, marks, sent, line.size(), out.ours, out.ours_legs); break;
          case 1: trip(floor, floor_marks, sent, line.size(), out.floor, out.floor_legs); break;
          case 2:
            trip(floor_eventfd, floor_eventfd_marks, sent, line.size(), out.floor_eventfd, out.floor_eventfd_legs);
            break;
          default: out.echo.push_back(echo.round_trip(sent, line.size())); break;
        }
      }
    }
    return out;
  };

  struct Case {
    const char* name;
    std::size_t bytes;
    int rounds;
    int count;
    bool pipelined;
  };
  for (const Case& c : {Case{"mcp_round_trip_200B", 200, 5, 2000, false},
                        Case{"mcp_pipelined_round_200B", 200, 5, 500, true},
                        Case{"mcp_round_trip_100KiB", 100 * 1024, 5, 200, false}}) {
    const std::string line = request_line(c.bytes);
    const std::string load_before = load_average();
    (void)run(line, std::max(10, c.count / 10), c.pipelined);  // warm up
    Samples all;
    std::vector<double> by_round;
    const auto times = [&] { return RoadTimes::now(ours.pid(), floor.pid(), floor_eventfd.pid()); };
    const RoadTimes cpu_before = times();
    for (int r = 0; r < c.rounds; ++r) {
      Samples round = run(line, c.count, c.pipelined);
      by_round.push_back(stats(round.ours).median_us / stats(round.floor).median_us);
      all.append(round);
    }
    report(c.name, c.rounds, c.count, load_before, all, by_round, times().per_trip(cpu_before, all.ours.size()));
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == kFloorBridge) return floor_bridge(static_cast<std::uint16_t>(std::atoi(argv[2])));
  base::return_large_blocks();  // as the program does at its start
  auto self = base::current_executable();
  if (!self) return 1;
  const test_support::TempDir made("lunso-bench-mcp");
  if (made.path().empty()) return 1;
  const std::string& root = made.path();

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
    if (is_notification((*payload)["line"].get_ref<const std::string&>())) return;
    Json body = Json::object();
    body["conn"] = (*payload)["conn"];
    body["line"] = std::move((*payload)["line"]);
    shell::Responder responder([&](shell::Reply reply) {
      if (!std::holds_alternative<Json>(reply)) marks.failed = true;
      if (!app.on_main_thread()) app.post_main([] {});  // the shell answers the page on the main thread
      marks.answer();
    });
    dispatcher.dispatch_command(dispatch::app_page_call("mcp_reply", std::move(body)), responder);
  }, [&] { marks.emitted = Clock::now(); });

  mcp::InitParams params;
  params.app_data_dir = root + "/data";
  if (!mcp::init(app, std::move(params))) return 1;
  dispatcher.dispatch_command(dispatch::app_page_call("mcp_ready", Json::object()), shell::Responder([](shell::Reply) {}));

  std::thread driver([&] {
    base::set_thread_name("driver");
    drive(root + "/data/mcp-endpoint.json", *self, marks);
    app.quit();
  });
  app.run();
  driver.join();
  return 0;
}
