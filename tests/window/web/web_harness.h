#pragma once
// Web tabs in the real shell: the app windows' harness with the web tab commands behind the
// bridge and the application's own page-load hook, app pages that record every "web-page"
// event, and helpers to find a tab on the screen, to wait for its events and to answer its
// dialogs.
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "app/application.h"
#include "desktop/os/linux/web/web_tabs.h"
#include "desktop/web/web_commands.h"
#include "support/soup_thread.h"
#include "window/windows/windows_harness.h"

namespace lunso::web_testing {

using namespace std::chrono_literals;
using namespace lunso::windows_testing;
using shell::Json;

// Downloads land in a folder of the tests' own, one for the whole test program: it must be set
// before GLib first reads the user folders, and GLib reads them once per process.
inline const std::string& download_folder() {
  static const std::string dir = shell::testing::own_download_folder("lunso-webdl");
  return dir;
}
// Set at start, before GLib first reads the user folders.
inline const std::string& g_download_dir = download_folder();

inline const char* kAppPage =
    "<!doctype html><html><head><meta charset='utf-8'></head><body style='margin:0;height:100vh'>app<script>"
    "window.__events = [];"
    "window.__lunso.listen('web-page', (e) => window.__events.push(e.payload));"
    "</script></body></html>";

// Runs `scenario` with the web tab commands in place and "/index.html" and "/a" as app pages.
// `adjust` may add to the builder (shared state, for one).
inline int run_tabs(std::function<void(shell::App&)> scenario, std::chrono::seconds limit = 90s,
                    std::function<void(shell::Builder&)> adjust = {}) {
  std::map<std::string, std::string> pages{{"/", kAppPage}, {"/index.html", kAppPage}, {"/a", kAppPage}};
  return run_app(
      std::move(scenario),
      [adjust = std::move(adjust)](shell::Builder& b) {
        b.on_page_load(app::on_page_load);
        if (adjust) adjust(b);
      },
      std::move(pages), limit, [](dispatch::Dispatcher& d) { web::register_commands(d, os::shell_tab_host()); });
}

// A loopback web server whose answers carry their own media type, and which keeps every path
// it was asked for (answered or not).
class WebServer {
 public:
  struct Answer {
    std::string type;
    std::string body;
    // The answer comes this much later; the body of a page that never ends keeps coming.
    std::chrono::milliseconds delay{0};
    enum class Ends { Yes, Never } ends = Ends::Yes;
  };
  explicit WebServer(std::map<std::string, Answer> pages = {})
      : m_pages(std::move(pages)), m_server([this](SoupServerMessage* msg, const char* path) { serve(msg, path); }) {}
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_server.port()) + path; }
  // Pages that name the server's own address come once it listens.
  void put(const std::string& path, Answer answer) {
    std::lock_guard lock(m_mutex);
    m_pages[path] = std::move(answer);
  }
  // How many requests had a path beginning with `prefix`.
  std::size_t asked(std::string_view prefix) const {
    std::lock_guard lock(m_mutex);
    return std::count_if(m_asked.begin(), m_asked.end(), [&](const std::string& p) { return p.starts_with(prefix); });
  }

 private:
  void serve(SoupServerMessage* msg, const char* path) {
    std::lock_guard lock(m_mutex);
    m_asked.emplace_back(path);
    auto it = m_pages.find(path);
    if (it == m_pages.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    const Answer& answer = it->second;
    if (answer.ends == Answer::Ends::Never) {
      // Its start, and then nothing more: the load never ends.
      soup_server_message_set_status(msg, 200, nullptr);
      SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
      soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
      soup_message_headers_set_content_type(headers, answer.type.c_str(), nullptr);
      soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, answer.body.data(),
                               answer.body.size());
      return;
    }
    if (answer.delay.count() > 0) {
      struct Later {
        SoupServerMessage* msg;
        Answer answer;
      };
      soup_server_message_pause(msg);
      GSource* timer = g_timeout_source_new(static_cast<guint>(answer.delay.count()));
      g_source_set_callback(
          timer,
          [](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            respond(later->msg, later->answer);
            soup_server_message_unpause(later->msg);
            return G_SOURCE_REMOVE;
          },
          new Later{static_cast<SoupServerMessage*>(g_object_ref(msg)), answer},
          [](gpointer data) {
            auto* later = static_cast<Later*>(data);
            g_object_unref(later->msg);
            delete later;
          });
      g_source_attach(timer, g_main_context_get_thread_default());
      g_source_unref(timer);
      return;
    }
    respond(msg, answer);
  }
  static void respond(SoupServerMessage* msg, const Answer& answer) {
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, answer.type.c_str(), SOUP_MEMORY_COPY, answer.body.data(), answer.body.size());
  }

  std::map<std::string, Answer> m_pages;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_asked;
  test_support::SoupThread m_server;  // last: it serves from the members above
};

// A small picture: `size` by `size` pixels of one colour, as PNG bytes.
inline std::string png_picture(int size = 8) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* data = nullptr;
  gsize length = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &length, "png", nullptr, nullptr);
  std::string out(data ? data : "", length);
  g_free(data);
  g_object_unref(pixbuf);
  return out;
}

inline Json open_args(std::string id, std::string url, double x = 0, double y = 0, double width = 400,
                      double height = 300) {
  return Json{{"id", id}, {"url", url}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// The "web-page" payloads an app page has received.
inline Json tab_events(const shell::WebView& page) {
  auto r = page.evaluate("window.__events || []", {}, 5s);
  return r ? *r : Json::array();
}

inline bool has_event(const shell::WebView& page, const Json& wanted) {
  for (const auto& e : tab_events(page)) {
    if (shell::testing::unordered(e) == shell::testing::unordered(wanted)) return true;
  }
  return false;
}

// Waits for an event of the app page that matches every field of `wanted`.
inline bool wait_event(const shell::WebView& page, const Json& wanted, std::chrono::milliseconds limit = 15s) {
  return eventually([&] { return has_event(page, wanted); }, limit);
}

// Opens `url` in the tab `id` from the app page and waits until it has loaded.
inline bool open_and_load(const shell::WebView& page, const std::string& id, const std::string& url) {
  return invoke(page, "web_open", open_args(id, url)) == Json{{"ok", nullptr}} &&
         wait_event(page, {{"kind", "load"}, {"id", id}, {"url", url}, {"loading", false}});
}

// The events of a kind, in order.
inline Json events_of(const shell::WebView& page, const std::string& kind) {
  Json out = Json::array();
  for (const auto& e : tab_events(page)) {
    if (e.value("kind", "") == kind) out.push_back(e);
  }
  return out;
}

// Presses a button of the dialog a tab shows, as the user would; false when it shows none.
inline bool press_dialog_button(shell::App& app, const std::string& label) {
  bool pressed = false;
  app.call_main([&] {
    auto view = app.webview(label);
    if (!view || !view->widget()) return;
    GtkWidget* button = nullptr;
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
      if (button) return;
      if (GTK_IS_BUTTON(widget)) {
        button = widget;
      } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer fn) {
          (*static_cast<std::function<void(GtkWidget*)>*>(fn))(child);
        }, &visit);
      }
    };
    visit(GTK_WIDGET(view->widget()));
    if (!button) return;
    // The press closes the dialog, which takes its button with it: not while it is walked.
    g_object_ref(button);
    gtk_button_clicked(GTK_BUTTON(button));
    g_object_unref(button);
    pressed = true;
  }, 5s);
  return pressed;
}

// A point of a web view on the screen, from a point in its own coordinates.
inline std::pair<int, int> on_screen(shell::App& app, const std::string& label, int x, int y) {
  std::pair<int, int> at{-1, -1};
  app.call_main(
      [&] {
        auto view = app.webview(label);
        if (!view) return;
        GtkWidget* widget = GTK_WIDGET(view->widget());
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        int tx = 0, ty = 0, ox = 0, oy = 0;
        gtk_widget_translate_coordinates(widget, top, x, y, &tx, &ty);
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        at = {ox + tx, oy + ty};
      },
      5s);
  return at;
}

} // namespace lunso::web_testing
