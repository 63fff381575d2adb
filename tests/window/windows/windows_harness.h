#pragma once
// The application with its app windows as the program assembles them: `AppWindows` and `Drops`
// as shared state, the plug-in "nav-guard", the window commands behind the command bridge, the
// app windows' window hook, and a setup step that wires "main". The scenario runs on a thread of
// its own while the main loop serves. Optionally a real window manager (openbox) runs on the
// test's X server, for maximizing, tiling and going full screen.
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "dispatch/dispatcher.h"
#include "base/log.h"
#include "desktop/windows/app_windows.h"
#include "desktop/os/linux/windows/app_window_ops.h"
#include "desktop/os/linux/windows/nav_guard_plugin.h"
#include "desktop/os/linux/windows/window_wiring.h"
#include "desktop/workspace/import.h"
#include "window/shell_harness.h"

// Without the X headers, whose names clash with ours.
extern "C" gboolean gdk_x11_screen_supports_net_wm_hint(GdkScreen* screen, GdkAtom property);

namespace lunso::windows_testing {

using namespace std::chrono_literals;
using shell::Json;
using shell::testing::memory_assets;
using shell::testing::page_call;
using shell::testing::wait_for_page;
using shell::testing::wait_for_script;

// Records every event the page of a window receives, for the names given.
inline const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'></head><body style='margin:0;height:100vh'>app<script>"
    "window.__events = [];"
    "for (const name of ['window-closing', 'window-frame-flush']) {"
    "  window.__lunso.listen(name, (e) => window.__events.push([e.event, e.payload]));"
    "}"
    "</script></body></html>";

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Calls a command from a window's page through the real bridge: {"ok": value} or {"err": text}.
inline Json invoke(const shell::WebView& view, const std::string& command, const Json& args = Json::object()) {
  std::string body = "try { return {ok: await window.__lunso.invoke(" + Json(command).dump() + ", " + args.dump() +
                     ")}; } catch (e) { return {err: String(e)}; }";
  return page_call(view, body);
}

// The events a page has received so far, as [name, payload] pairs.
inline Json page_events(const shell::WebView& view) {
  auto r = view.evaluate("window.__events || []", {}, 5s);
  return r ? *r : Json::array();
}

// The warnings of the logging facade, while the object lives.
class Warnings {
 public:
  Warnings() {
    base::log::set_sink([this](base::log::Level level, std::string_view text) {
      if (level != base::log::Level::Warn) return;
      std::lock_guard lock(m_mutex);
      m_records.emplace_back(text);
    });
  }
  ~Warnings() { base::log::set_sink({}); }
  std::vector<std::string> records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_records;
};

// openbox on the test's X server, for the life of the object.
class WindowManager {
 public:
  WindowManager() {
    gchar* path = g_find_program_in_path("openbox");
    if (!path) return;
    const gchar* argv[] = {path, "--sm-disable", nullptr};
    GPid pid = 0;
    if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &pid, nullptr)) {
      m_pid = pid;
    }
    g_free(path);
  }
  ~WindowManager() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  bool started() const { return m_pid > 0; }

  // Waits until the window manager has announced itself on the screen. Main thread.
  static bool present() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE"));
  }

 private:
  GPid m_pid = 0;
};

// Builds the application, runs `scenario` on its own thread once the setup step has wired
// "main", and answers the exit status. `adjust` may change the builder before it is built;
// `commands` registers more commands beside the window commands.
inline int run_app(std::function<void(shell::App&)> scenario,
                   std::function<void(shell::Builder&)> adjust = {},
                   std::map<std::string, std::string> pages = {}, std::chrono::seconds limit = 60s,
                   std::function<void(dispatch::Dispatcher&)> commands = {}) {
  config::AppConfig cfg = config::make_app_config();
  pages.emplace("/", kPage);
  pages.emplace("/index.html", kPage);
  pages.emplace("/a", kPage);
  pages.emplace("/b", kPage);
  pages.emplace("/node/abc", kPage);

  shell::Builder builder;
  builder.state().manage(std::make_shared<app_windows::AppWindows>());
  builder.state().manage(std::make_shared<workspace::Drops>());
  builder.plugin(os::nav_guard_plugin());
  builder.window(os::shell_window_config(cfg.windows.front()));
  builder.assets(memory_assets(std::move(pages)));

  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  builder.on_command([&dispatcher](shell::AppHandle&, shell::Invoke&& call, shell::Responder responder) {
    return dispatcher && dispatcher->dispatch_command(std::move(call), responder);
  });
  builder.on_window_event(os::on_app_window_event);
  if (adjust) adjust(builder);

  std::thread driver;
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    dispatcher = std::make_unique<dispatch::Dispatcher>(app);
    app_windows::register_commands(*dispatcher, os::shell_window_ops(cfg));
    if (commands) commands(*dispatcher);
    for (const shell::WindowInfo& info : app.windows()) {
      if (auto window = app.window(info.label)) os::wire_window(app, *window);
    }
    driver = std::thread([&app, &scenario] {
      scenario(app);
      app.exit(0);
    });
    return {};
  });
  auto built = builder.build();
  if (!built) {
    ADD_FAILURE() << "the shell was not built: " << built.error();
    return -1;
  }
  shell::App& app = **built;
  struct Watch {
    shell::App* app;
    std::atomic<bool> fired{false};
  } watch{&app};
  guint watchdog = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer data) {
        auto* w = static_cast<Watch*>(data);
        w->fired = true;
        ADD_FAILURE() << "the scenario did not finish in time";
        w->app->exit(99);
        return G_SOURCE_REMOVE;
      },
      &watch);
  int status = app.run();
  if (!watch.fired) g_source_remove(watchdog);
  if (driver.joinable()) driver.join();
  return status;
}

// Counts the toolkit's own warnings (a title bar set on a realized window warns, for one).
class ToolkitWarnings {
 public:
  static ToolkitWarnings& get() {
    static ToolkitWarnings instance;
    return instance;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

 private:
  ToolkitWarnings() {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) -> GLogWriterOutput {
          auto* self = static_cast<ToolkitWarnings*>(data);
          if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) {
            std::string domain, message;
            for (gsize i = 0; i < n; ++i) {
              std::string_view key = fields[i].key;
              if (fields[i].length >= 0) continue;  // only text values
              if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
              if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
            }
            if (domain == "Gtk" || domain == "Gdk") {
              std::lock_guard lock(self->m_mutex);
              self->m_messages.push_back(domain + ": " + message);
            }
          }
          return g_log_writer_default(level, fields, n, nullptr);
        },
        this, nullptr);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_messages;
};

// Where the toolkit places the window (its frame, without any invisible border).
inline std::pair<int, int> position_of(shell::App& app, const std::string& label) {
  std::pair<int, int> at{-1, -1};
  app.call_main([&] { gtk_window_get_position(app.window(label)->gtk_window(), &at.first, &at.second); }, 5s);
  return at;
}

} // namespace lunso::windows_testing
