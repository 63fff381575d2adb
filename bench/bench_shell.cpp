// The program against a bare GTK + WebKitGTK window, side by side in one run. Prints one JSON
// line per measurement with our figure, the baseline's, and the median of the ratios of the pairs
// of samples (ours / baseline):
//
//  - start to first paint: a fresh process per sample, from just before the fork to the moment
//    the embedded page's own paint observer ("boot_shown") reaches native code. Every child runs
//    with fresh HOME and XDG folders, so every sample is a first start with empty caches on
//    both sides. `lunso` itself (built beside this benchmark) reports the moment with its
//    start-up timeline (LUNSO_START_TIMELINE),
//    whose marks are printed too. The bare window serves the same embedded page from memory
//    through one custom scheme, in a window of the same size, and gets the page's report
//    through a script message handler. Samples alternate lunso / bare; medians compared. The
//    shell alone, with two command handlers, is measured the same way as an extra line.
//  - memory: in the same processes, after a few seconds at rest, the PSS of the process and all
//    its descendants (the web and network processes) from /proc/<pid>/smaps_rollup.
//  - 10,000 sequential `invoke` round trips of a trivial synchronous command from page script,
//    against 10,000 POSTs of the same body with the same headers to a plain custom scheme
//    registered on the same web context, answered on the main thread, from the same page.
//    Rounds alternate; medians compared.
//
// Needs an X display. When DISPLAY is unset the program runs itself again under
// `xvfb-run -a dbus-run-session`, so `make bench` works on a machine without one. Every child
// gets the environment `lunso` makes for itself (its renderer rule).
// LUNSO_BENCH_SAMPLES sets the start-up samples per side (default 7), LUNSO_BENCH_ROUNDS the
// round-trip rounds per side (default 3), LUNSO_BENCH_VERBOSE=1 keeps the children's stderr,
// LUNSO_BENCH_BINARY names the program (default: `lunso` in the folder above this one).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "base/child_process.h"
#include "base/start_timeline.h"
#include "config/app_context.h"
#include "config/asset_request.h"
#include "config/asset_store.h"
#include "shell/app.h"
#include "with_display.h"

namespace {

using namespace lunso;
using namespace std::chrono_literals;

// The size of the program's main window, for every window of the benchmark.
std::pair<int, int> window_size() {
  static const std::pair<int, int> size = [] {
    auto context = config::build_app_context(config::embedded_asset_store());
    const config::WindowConfig* main = context ? context->config.find_window("main") : nullptr;
    if (!main) return std::pair<int, int>{800, 600};
    return std::pair<int, int>{static_cast<int>(main->width), static_cast<int>(main->height)};
  }();
  return size;
}
constexpr int kRoundTrips = 10'000;
constexpr auto kRest = 5s;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Children talk to the driver by whole lines on their stdout, written unbuffered.
void say(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// ----- children ---------------------------------------------------------------------------------

// The driver closes our stdin to end a child: the main loop's way out, with no signal handling.
void quit_on_stdin_eof(std::function<void()> quit) {
  auto* held = new std::function<void()>(std::move(quit));
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) return G_SOURCE_CONTINUE;
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held);
}

std::optional<shell::AssetResponse> embedded_asset(std::string_view path) {
  auto r = config::resolve_asset_request(config::embedded_asset_store(), path);
  if (!r) return std::nullopt;
  return shell::AssetResponse{shell::Bytes(r->bytes.begin(), r->bytes.end()), r->content_type};
}

// The stand-in page through the shell, as the program starts it (ephemeral web data here, like
// the bare window). "boot_shown" is the page's first-paint report.
int child_startup_shell() {
  shell::Builder builder;
  shell::WindowConfig window;
  window.width = window_size().first;
  window.height = window_size().second;
  builder.window(window).assets(embedded_asset);
  builder.on_command([](shell::AppHandle&, shell::Invoke&& call, shell::Responder responder) {
    if (call.command == "boot_shown") {
      say("shown " + std::to_string(now_ns()));
      responder.resolve(shell::Json(nullptr));
      return true;
    }
    if (call.command == "boot_elapsed") {
      responder.resolve(shell::Json(0));
      return true;
    }
    return false;
  });
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "bench_shell: %s\n", built.error().c_str());
    return 1;
  }
  shell::App* app = built->get();
  quit_on_stdin_eof([app] { app->exit(0); });
  app->run_and_exit();
}

// The bare window's stand-in for the command bridge: the same answers the shell child gives,
// and the first-paint report through a script message.
constexpr const char* kBareBridge = R"JS(
window.__lunso = Object.freeze({ invoke: function (name) {
  if (name === 'boot_shown') { window.webkit.messageHandlers.shown.postMessage(0); return Promise.resolve(null); }
  if (name === 'boot_elapsed') return Promise.resolve(0);
  return Promise.reject('Command ' + name + ' not found');
}});
)JS";

void bare_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto r = config::resolve_asset_request(config::embedded_asset_store(), path ? path : "/");
  if (!r) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(r->bytes));
  GBytes* b = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* in = g_memory_input_stream_new_from_bytes(b);
  webkit_uri_scheme_request_finish(request, in, static_cast<gint64>(g_bytes_get_size(b)), r->content_type.c_str());
  g_object_unref(in);
  g_bytes_unref(b);
}

// A minimal GtkWindow + WebKitWebView, one custom scheme serving the same page from memory.
int child_startup_bare() {
  say("mark " + std::to_string(now_ns()) + " main");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bench_shell: cannot open the display\n", stderr);
    return 1;
  }
  say("mark " + std::to_string(now_ns()) + " display open");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "bare", bare_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  say("mark " + std::to_string(now_ns()) + " web context made");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBareBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-received::shown",
                   G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) {
                     say("shown " + std::to_string(now_ns()));
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "shown");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Lunso");
  gtk_window_set_default_size(GTK_WINDOW(window), window_size().first, window_size().second);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) say("mark " + std::to_string(now_ns()) + " page load started");
                     if (event == WEBKIT_LOAD_FINISHED) say("mark " + std::to_string(now_ns()) + " page load finished");
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  say("mark " + std::to_string(now_ns()) + " window created");
  quit_on_stdin_eof([] { gtk_main_quit(); });
  gtk_main();
  std::fflush(nullptr);
  _exit(0);
}

// The plain baseline: a constant JSON answer with only the header a cross-origin read needs.
// The POST is read whole, as the bridge reads a call; the preflight its headers cause is
// answered as the bridge answers it.
void plain_constant(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const bool preflight = method != nullptr && std::string_view(method) == "OPTIONS";
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[4096];
    while (g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr) > 0) {
    }
    g_object_unref(body);
  }
  const std::string_view answer = preflight ? "" : "42";
  GInputStream* in = g_memory_input_stream_new_from_data(answer.data(), static_cast<gssize>(answer.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(answer.size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  if (preflight) {
    webkit_uri_scheme_response_set_status(response, 204, nullptr);
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
  } else {
    webkit_uri_scheme_response_set_content_type(response, "application/json");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
}

std::string loop_script(const std::string& call, int count) {
  return "const t0 = performance.now();\n"
         "for (let i = 0; i < " + std::to_string(count) + "; i++) { const v = " + call + "; if (v !== 42) throw new Error('bad answer ' + v); }\n"
         "return performance.now() - t0;";
}

// One shell process: the page runs both loops in alternating rounds and reports each round.
int child_ipc(int rounds) {
  shell::Builder builder;
  shell::WindowConfig window;
  window.width = window_size().first;
  window.height = window_size().second;
  window.url = shell::WindowUrl{shell::WindowUrl::Kind::App, "bench.html"};
  builder.window(window).assets([](std::string_view) -> std::optional<shell::AssetResponse> {
    static constexpr std::string_view kPage = "<!doctype html><meta charset=utf-8><title>bench</title><p>bench</p>";
    return shell::AssetResponse{shell::Bytes(kPage.begin(), kPage.end()), "text/html"};
  });
  builder.on_command([](shell::AppHandle&, shell::Invoke&& call, shell::Responder responder) {
    if (call.command != "ping") return false;
    responder.resolve(shell::Json(42));
    return true;
  });
  std::thread driver;
  builder.setup([&driver, rounds](shell::App& app) -> std::expected<void, std::string> {
    driver = std::thread([&app, rounds] {
      auto view = app.webview("main");
      auto eval = [&](const std::string& body) -> std::optional<double> {
        auto r = view->evaluate(body, shell::EvalOptions{shell::EvalOptions::Kind::AsyncFunction, ""}, 300s);
        if (!r) {
          std::fprintf(stderr, "bench_shell: script failed: %s\n", r.error().c_str());
          return std::nullopt;
        }
        if (!r->is_number()) return std::nullopt;
        return r->get<double>();
      };
      bool ok = view.has_value();
      for (int i = 0; ok && i < 500; ++i) {
        auto r = view->evaluate("document.readyState === 'complete' && typeof window.__lunso === 'object'", {}, 5s);
        if (r && r->is_boolean() && r->get<bool>()) break;
        std::this_thread::sleep_for(20ms);
      }
      // The same body and headers as the bridge script sends for invoke('ping', {}).
      const std::string plain =
          "await (await fetch('bench-plain://localhost/ping', {method: 'POST', body: '{}', headers: "
          "{'Content-Type': 'application/json', 'Lunso-Invoke-Key': 'k'}})).json()";
      const std::string invoke = "await window.__lunso.invoke('ping', {})";
      // Warm both paths (JIT, connection set-up, preflight cache) before timing.
      ok = ok && eval(loop_script(plain, 500)) && eval(loop_script(invoke, 500));
      for (int r = 0; ok && r < rounds; ++r) {
        bool invoke_first = r % 2 == 1;
        for (int k = 0; ok && k < 2; ++k) {
          bool is_invoke = (k == 0) == invoke_first;
          auto ms = eval(loop_script(is_invoke ? invoke : plain, kRoundTrips));
          if (!ms) {
            ok = false;
            break;
          }
          say(std::string(is_invoke ? "invoke " : "plain ") + std::to_string(*ms));
        }
      }
      say(ok ? "done" : "failed");
      app.exit(ok ? 0 : 1);
    });
    return {};
  });
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "bench_shell: %s\n", built.error().c_str());
    return 1;
  }
  shell::App& app = **built;
  WebKitWebContext* context = app.web_context();
  webkit_web_context_register_uri_scheme(context, "bench-plain", plain_constant, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench-plain");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench-plain");
  int status = app.run();
  if (driver.joinable()) driver.join();
  std::fflush(nullptr);
  _exit(status);
}

// ----- the driver ----------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // its stdin; closed to end it
  int from_child = -1;  // its stdout
  std::string pending;
};

// Fresh HOME and XDG folders for one sample, on every side alike: each starts with empty
// caches (the GL shader cache above all, which costs both time and memory to fill), as a first
// start of the program does.
class FreshHome {
 public:
  FreshHome() {
    std::string top = (std::filesystem::temp_directory_path() / "lunso-bench-home-XXXXXX").string();
    if (::mkdtemp(top.data()) == nullptr) return;
    m_top = top;
    for (const auto& [name, rel] : kFolders) std::filesystem::create_directories(m_top + "/" + rel);
    ::chmod((m_top + "/run").c_str(), 0700);
  }
  ~FreshHome() {
    std::error_code ignored;
    if (!m_top.empty()) std::filesystem::remove_all(m_top, ignored);
  }
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;

  bool ok() const { return !m_top.empty(); }

  // This process's environment with the folders replaced and `drop` (a variable name) left out.
  std::vector<std::string> environment(std::string_view drop = {}) const {
    auto named = [](std::string_view entry, std::string_view name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = (!drop.empty() && named(entry, drop)) ||
                            std::any_of(std::begin(kFolders), std::end(kFolders),
                                        [&](const auto& f) { return named(entry, f.first); });
      if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, rel] : kFolders) env.push_back(std::string(name) + "=" + m_top + "/" + rel);
    return env;
  }

 private:
  static constexpr std::pair<const char*, const char*> kFolders[] = {
      {"HOME", "home"},
      {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_STATE_HOME", "home/.local/state"},
      {"XDG_RUNTIME_DIR", "run"},
  };
  std::string m_top;
};

// A child of this program in `mode`, started as `lunso` is (the same child-process builder),
// its stdin and stdout piped to us.
Child start_child(const std::string& self, const std::string& mode, bool verbose,
                  const std::vector<std::string>& env) {
  base::ChildSpec cmd;
  cmd.program = self;
  cmd.argv = {self, "--child", mode};
  cmd.env = env;
  cmd.in = base::Stdio::Pipe;
  cmd.out = base::Stdio::Pipe;
  cmd.err = verbose ? base::Stdio::Inherit : base::Stdio::Null;
  auto started = base::spawn(cmd);
  if (!started) return {};
  return Child{started->pid, started->in.release(), started->out.release(), {}};
}

// The next line from the child, or nothing when it ends or the limit passes.
std::optional<std::string> read_line(Child& c, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto nl = c.pending.find('\n'); nl != std::string::npos) {
      std::string line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{c.from_child, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(c.from_child, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    c.pending.append(buf, static_cast<std::size_t>(n));
  }
}

// Closes the child's stdin and waits for it; kills what is left after a while.
int finish_child(Child& c) {
  if (c.to_child >= 0) ::close(c.to_child);
  c.to_child = -1;
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      ::close(c.from_child);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, &status, 0);
  ::close(c.from_child);
  return -1;
}

// PSS in kB of `root` and all its descendants, by process name.
std::map<std::string, long> pss_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto open = text.find('(');
      auto close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
      name[pid] = text.substr(open + 1, close - open - 1);
    }
    closedir(d);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  std::map<std::string, long> out;
  for (pid_t pid : tree) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) {
        out[pid == root ? std::string("app") : name[pid]] += std::atol(line.c_str() + 4);
        break;
      }
    }
  }
  return out;
}

long total(const std::map<std::string, long>& m) {
  long sum = 0;
  for (const auto& [k, v] : m) sum += v;
  return sum;
}

std::string breakdown(const std::vector<std::map<std::string, long>>& samples) {
  std::map<std::string, std::vector<double>> by;
  for (const auto& s : samples) {
    for (const auto& [k, v] : s) by[k].push_back(double(v));
  }
  std::string out = "{";
  for (const auto& [k, v] : by) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + std::to_string(long(median(v)));
  }
  return out + "}";
}

struct Mark {
  double ms;  // from just before the fork
  std::string what;
};

struct StartSample {
  double ms = 0;
  std::map<std::string, long> pss;
  std::vector<Mark> marks;  // the program's start-up timeline
};

// One first start of the program: fresh HOME and XDG folders (so also its own single-instance
// socket and a vault made anew), its start-up timeline read from its standard error.
std::optional<StartSample> lunso_sample(const std::string& binary, bool verbose) {
  FreshHome home;
  if (!home.ok()) return std::nullopt;
  std::vector<std::string> env = home.environment(base::kStartTimelineVariable);
  env.push_back(std::string(base::kStartTimelineVariable) + "=1");

  base::ChildSpec cmd;
  cmd.program = binary;
  cmd.env = std::move(env);
  cmd.out = verbose ? base::Stdio::Inherit : base::Stdio::Null;
  cmd.err = base::Stdio::Pipe;
  cmd.new_group = true;
  const std::int64_t t0 = now_ns();
  auto started = base::spawn(cmd);
  if (!started) {
    std::fprintf(stderr, "bench_shell: cannot start %s: %s\n", binary.c_str(), std::strerror(started.error()));
    return std::nullopt;
  }
  Child c{started->pid, -1, started->err.release(), {}};
  StartSample sample;
  bool shown = false;
  auto take = [&](const std::string& line) {
    if (verbose) std::fprintf(stderr, "%s\n", line.c_str());
    constexpr std::string_view kPrefix = "lunso-start ";
    if (!line.starts_with(kPrefix)) return;
    char* rest = nullptr;
    const long long us = std::strtoll(line.c_str() + kPrefix.size(), &rest, 10);
    constexpr std::string_view kUnit = " us ";
    if (rest == nullptr || !std::string_view(rest).starts_with(kUnit)) return;
    const double ms = double(us * 1000 - t0) / 1e6;
    sample.marks.push_back({ms, std::string(rest + kUnit.size())});
    if (!shown && sample.marks.back().what == "first paint (boot_shown)") {
      shown = true;
      sample.ms = ms;
    }
  };
  while (!shown) {
    auto line = read_line(c, 60s);
    if (!line) break;
    take(*line);
  }
  if (shown) {
    std::this_thread::sleep_for(kRest);
    sample.pss = pss_tree(c.pid);
    while (auto line = read_line(c, 0ms)) take(*line);
  }
  // The whole group, by the program's own id: its web processes end with it.
  ::kill(-c.pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = waitpid(c.pid, &status, WNOHANG) == c.pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    ::kill(-c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
  }
  ::close(c.from_child);
  if (!shown) return std::nullopt;
  return sample;
}

// The median time of each mark over the samples, in the order of the first sample.
std::string timeline(const std::vector<std::vector<Mark>>& samples) {
  if (samples.empty()) return "[]";
  std::string out = "[";
  for (const Mark& first : samples.front()) {
    std::vector<double> at;
    for (const auto& marks : samples) {
      for (const Mark& m : marks) {
        if (m.what == first.what) {
          at.push_back(m.ms);
          break;
        }
      }
    }
    if (out.size() > 1) out += ",";
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", median(at));
    out += "{\"mark\":\"" + first.what + "\",\"ms\":" + ms + "}";
  }
  return out + "]";
}

std::optional<StartSample> startup_sample(const std::string& self, const std::string& mode, bool verbose) {
  FreshHome home;
  if (!home.ok()) return std::nullopt;
  const std::vector<std::string> env = home.environment();
  std::int64_t t0 = now_ns();
  Child c = start_child(self, mode, verbose, env);
  if (c.pid < 0) return std::nullopt;
  std::optional<StartSample> out;
  StartSample s;
  while (auto line = read_line(c, 60s)) {
    // "mark <ns> <what>": the bare window's own steps, to set beside the program's timeline.
    if (line->starts_with("mark ")) {
      char* rest = nullptr;
      const long long ns = std::strtoll(line->c_str() + 5, &rest, 10);
      if (rest != nullptr && *rest == ' ') s.marks.push_back({double(ns - t0) / 1e6, std::string(rest + 1)});
      continue;
    }
    if (line->rfind("shown ", 0) != 0) continue;
    s.ms = double(std::atoll(line->c_str() + 6) - t0) / 1e6;
    s.marks.push_back({s.ms, "first paint"});
    std::this_thread::sleep_for(kRest);
    s.pss = pss_tree(c.pid);
    out = s;
    break;
  }
  finish_child(c);
  return out;
}

int drive(const std::string& self, const std::string& binary) {
  const bool verbose = env_int("LUNSO_BENCH_VERBOSE", 0) > 0;
  const int samples = env_int("LUNSO_BENCH_SAMPLES", 7);
  int failures = 0;

  // Start-up and memory: the sides take turns (each pair starts with the other one than the
  // last), so that drift in the machine's load hits both; the shell alone comes third.
  std::vector<double> lunso_ms, bare_ms, shell_ms, lunso_kb, bare_kb, shell_kb, ms_ratio, kb_ratio;
  std::vector<std::map<std::string, long>> lunso_pss, bare_pss, shell_pss;
  std::vector<std::vector<Mark>> marks, bare_marks;
  // One throw-away run of each first: it fills the page cache with every side's libraries.
  startup_sample(self, "startup-bare", verbose);
  startup_sample(self, "startup-shell", verbose);
  lunso_sample(binary, verbose);
  for (int i = 0; i < samples; ++i) {
    std::optional<StartSample> ours, bare;
    if (i % 2 == 0) {
      ours = lunso_sample(binary, verbose);
      bare = startup_sample(self, "startup-bare", verbose);
    } else {
      bare = startup_sample(self, "startup-bare", verbose);
      ours = lunso_sample(binary, verbose);
    }
    auto shell = startup_sample(self, "startup-shell", verbose);
    if (!ours || !bare || !shell) {
      std::fprintf(stderr, "bench_shell: a first-paint report is missing (lunso %d, bare %d, shell %d)\n", bool(ours),
                   bool(bare), bool(shell));
      ++failures;
      continue;
    }
    lunso_ms.push_back(ours->ms);
    bare_ms.push_back(bare->ms);
    shell_ms.push_back(shell->ms);
    lunso_kb.push_back(double(total(ours->pss)));
    bare_kb.push_back(double(total(bare->pss)));
    shell_kb.push_back(double(total(shell->pss)));
    ms_ratio.push_back(ours->ms / bare->ms);
    kb_ratio.push_back(double(total(ours->pss)) / double(total(bare->pss)));
    lunso_pss.push_back(ours->pss);
    bare_pss.push_back(bare->pss);
    shell_pss.push_back(shell->pss);
    marks.push_back(ours->marks);
    bare_marks.push_back(bare->marks);
    std::fprintf(stderr, "first paint: lunso %.1f ms, bare %.1f ms, shell %.1f ms; PSS: lunso %ld kB, bare %ld kB, shell %ld kB\n",
                 ours->ms, bare->ms, shell->ms, total(ours->pss), total(bare->pss), total(shell->pss));
  }
  if (!lunso_ms.empty()) {
    const auto [width, height] = window_size();
    std::printf("{\"bench\":\"lunso start to first paint\",\"ours_ms\":%.1f,\"baseline\":\"bare GTK + WebKitGTK "
                "window, same page from memory, %dx%d\",\"baseline_ms\":%.1f,\"ratio\":%.3f,\"goal\":1.05,\"samples\":%zu}\n",
                median(lunso_ms), width, height, median(bare_ms), median(ms_ratio), lunso_ms.size());
    std::printf("{\"bench\":\"lunso PSS at rest\",\"ours_kb\":%.0f,\"baseline\":\"bare GTK + WebKitGTK window\","
                "\"baseline_kb\":%.0f,\"ratio\":%.3f,\"goal\":1.05,\"samples\":%zu,\"ours_by_process\":%s,"
                "\"baseline_by_process\":%s}\n",
                median(lunso_kb), median(bare_kb), median(kb_ratio), lunso_kb.size(), breakdown(lunso_pss).c_str(),
                breakdown(bare_pss).c_str());
    std::printf("{\"bench\":\"lunso start-up timeline\",\"marks\":%s}\n", timeline(marks).c_str());
    std::printf("{\"bench\":\"bare window start-up timeline\",\"marks\":%s}\n", timeline(bare_marks).c_str());
    std::printf("{\"bench\":\"shell start to first paint\",\"ours_ms\":%.1f,\"baseline\":\"bare GTK + WebKitGTK "
                "window, same page from memory\",\"baseline_ms\":%.1f,\"ratio\":%.3f,\"goal\":1.15,\"samples\":%zu}\n",
                median(shell_ms), median(bare_ms), median(shell_ms) / median(bare_ms), shell_ms.size());
    std::printf("{\"bench\":\"shell PSS at rest\",\"ours_kb\":%.0f,\"baseline\":\"bare GTK + WebKitGTK window\","
                "\"baseline_kb\":%.0f,\"ratio\":%.3f,\"goal\":1.10,\"samples\":%zu,\"ours_by_process\":%s}\n",
                median(shell_kb), median(bare_kb), median(shell_kb) / median(bare_kb), shell_kb.size(),
                breakdown(shell_pss).c_str());
    std::fflush(stdout);
  }

  // Round trips: one shell process, both loops from the same page.
  std::vector<double> invoke_ms, plain_ms;
  FreshHome home;
  Child c = start_child(self, "ipc", verbose, home.environment());
  bool done = false;
  while (auto line = read_line(c, 600s)) {
    if (line->rfind("invoke ", 0) == 0) invoke_ms.push_back(std::atof(line->c_str() + 7));
    if (line->rfind("plain ", 0) == 0) plain_ms.push_back(std::atof(line->c_str() + 6));
    if (*line == "done" || *line == "failed") {
      done = *line == "done";
      break;
    }
  }
  finish_child(c);
  if (!done || invoke_ms.empty() || plain_ms.empty()) {
    std::fputs("bench_shell: the round-trip run failed\n", stderr);
    ++failures;
  } else {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < invoke_ms.size(); ++i) {
      const double plain = i < plain_ms.size() ? plain_ms[i] : 0.0;
      std::fprintf(stderr, "round %zu: invoke %.0f ms, plain POST %.0f ms\n", i, invoke_ms[i], plain);
      if (plain > 0) ratios.push_back(invoke_ms[i] / plain);
    }
    double ours = median(invoke_ms), theirs = median(plain_ms);
    std::printf("{\"bench\":\"shell invoke x%d\",\"ours_ms\":%.1f,\"baseline\":\"%d POSTs of the same body to a plain "
                "custom scheme\",\"baseline_ms\":%.1f,\"ratio\":%.3f,\"goal\":1.1,\"per_call_us\":%.1f,"
                "\"rounds\":%zu}\n",
                kRoundTrips, ours, kRoundTrips, theirs, median(ratios), ours * 1000 / kRoundTrips, invoke_ms.size());
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

std::string self_path(const char* argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  return argv0;
}

} // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string self = self_path(argv[0]);
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0) {
    std::string_view mode = argv[2];
    if (mode == "startup-shell") return child_startup_shell();
    if (mode == "startup-bare") return child_startup_bare();
    if (mode == "ipc") return child_ipc(env_int("LUNSO_BENCH_ROUNDS", 3));
    return 2;
  }
  bench::ensure_display(self, "bench_shell");
  // The program sets the renderer variable for itself where the engine needs it: every child
  // gets the same environment.
  app::apply_dmabuf_rule();
  const char* binary = std::getenv("LUNSO_BENCH_BINARY");
  return drive(self, binary && *binary ? std::string(binary)
                                       : (std::filesystem::path(self).parent_path().parent_path() / "lunso").string());
}
