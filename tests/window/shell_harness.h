#pragma once
// Runs a real shell under the test's X server: the scenario runs on its own thread while the
// main loop serves, and ends the run when it returns. Fixture pages come from memory.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/app.h"
#include "support/soup_thread.h"
#include "support/temp_dir.h"

namespace lunso::shell::testing {

using namespace std::chrono_literals;

// Pages by path; anything else is not found.
inline AssetSource memory_assets(std::map<std::string, std::string> files) {
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
  return [shared](std::string_view path) -> std::optional<AssetResponse> {
    auto it = shared->find(std::string(path));
    if (it == shared->end()) return std::nullopt;
    std::string type = it->first.ends_with(".js") ? "text/javascript" : "text/html";
    return AssetResponse{Bytes(it->second.begin(), it->second.end()), type};
  };
}

inline WindowConfig test_window(std::string label, std::string path = "index.html") {
  WindowConfig w;
  w.label = std::move(label);
  w.url = WindowUrl{WindowUrl::Kind::App, std::move(path)};
  w.width = 640;
  w.height = 480;
  return w;
}

// Builds the shell, runs it with `scenario` on a thread of its own (started by the setup
// step), and answers the exit status. A watchdog ends a run that hangs.
inline int run_scenario(Builder builder, std::function<void(App&)> scenario,
                        std::chrono::seconds limit = std::chrono::seconds(25)) {
  std::thread driver;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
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
  App& app = **built;
  struct Watch {
    App* app;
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

// Polls `script` (an expression) in the web view until it is true or the limit passes.
inline bool wait_for_script(const WebView& view, const std::string& script, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = view.evaluate(script, {}, 5s);
    if (r && r->is_boolean() && r->get<bool>()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The bridge is in place once the page has loaded.
inline bool wait_for_page(const WebView& view, std::chrono::milliseconds limit = 15s) {
  return wait_for_script(view, "document.readyState === 'complete' && typeof window.__lunso === 'object'", limit);
}

// A value compared without regard to key order (script results do not keep it).
inline nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Runs an async function body in the page and answers its JSON result.
inline Json page_call(const WebView& view, const std::string& body) {
  auto r = view.evaluate(body, EvalOptions{EvalOptions::Kind::AsyncFunction, ""}, 10s);
  if (!r) {
    ADD_FAILURE() << "script failed: " << r.error();
    return Json();
  }
  return *r;
}

// A loopback HTTP server on its own thread, serving fixed pages (another origin than the app's);
// paths under "/download/" are served as attachments named "report.bin".
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, std::string> pages)
      : m_pages(std::move(pages)), m_server([this](SoupServerMessage* msg, const char* path) { serve(msg, path); }) {}
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_server.port()) + path; }

 private:
  void serve(SoupServerMessage* msg, const char* path) {
    auto it = m_pages.find(path);
    if (it == m_pages.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    bool attachment = std::string_view(path).starts_with("/download/");
    if (attachment) {
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "Content-Disposition",
                                  "attachment; filename=\"report.bin\"");
    }
    soup_server_message_set_response(msg, attachment ? "application/octet-stream" : "text/html", SOUP_MEMORY_COPY,
                                     it->second.data(), it->second.size());
  }

  const std::map<std::string, std::string> m_pages;
  test_support::SoupThread m_server;  // last: it serves from the members above
};

// A download folder of the test's own, named to GLib through a user-dirs file of its own.
// Call it before GLib first reads the user folders (a global's initializer does). GLib reads them
// once per process, so the folder lasts as long as the test program and goes when it exits.
inline std::string own_download_folder(const std::string& prefix) {
  const std::string& root = test_support::lasting_temp_dir(prefix);
  std::string config = root + "/config";
  mkdir(config.c_str(), 0700);
  std::string downloads = root + "/downloads";
  mkdir(downloads.c_str(), 0700);
  std::ofstream(config + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads << "\"\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  return downloads;
}

// A page that records the events "ping", "only" and "gone" in window.__got, with their
// unlisten functions in window.__unlisten.
inline constexpr const char* kEventsPage = R"HTML(<!doctype html><html><body><script>
  window.__got = [];
  window.__unlisten = {};
  ['ping', 'only', 'gone'].forEach(function (name) {
    window.__lunso.listen(name, function (e) { window.__got.push([e.event, e.payload]); })
      .then(function (unlisten) { window.__unlisten[name] = unlisten; });
  });
</script></body></html>)HTML";

// The window "main" showing the listening page, which also serves as "tab.html".
inline Builder webview_builder() {
  Builder b;
  b.window(test_window("main"))
      .assets(memory_assets({{"/index.html", kEventsPage}, {"/tab.html", kEventsPage}}));
  return b;
}

inline ChildWebViewConfig tab(std::string label, std::string url, LogicalRect bounds = {20, 30, 300, 200}) {
  ChildWebViewConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.bounds = bounds;
  return c;
}

} // namespace lunso::shell::testing
