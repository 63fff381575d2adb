#pragma once
// The shell's inner records, shared by its source files. Everything here is touched on the main
// thread only, except where a member says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/event_flow.h"
#include "shell/url.h"

namespace lunso::shell {

struct SchemeEntry {
  std::string name;
  SchemeHandler handler;
  SchemeOrigin origin = SchemeOrigin::Remote;
};

struct Builder::Parts {
  std::unique_ptr<StateRegistry> state = std::make_unique<StateRegistry>();
  std::vector<Plugin> plugins;
  std::vector<WindowConfig> windows;
  AssetSource assets;
  WebDataConfig web_data;
  AccessCheck access;
  CommandHandler command;
  std::vector<SchemeEntry> schemes;
  std::vector<PageLoadHook> page_load;
  std::vector<NavigationHook> navigation;
  std::vector<WindowEventHook> window_events;
  SetupHook setup;
  std::vector<RunEventHook> run_events;
  RuntimeOptions runtime;
  PasteSource paste;
};

struct WindowImpl;
struct EvalCall;

struct WebViewImpl {
  App::Impl* app = nullptr;
  std::string label;
  std::string window_label;
  bool child = false;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;  // owned (one per web view)
  ChildWebViewConfig config;                // handlers and placement of a child web view
  std::vector<std::function<void(const DragDrop&)>> drag_listeners;

  // The address of the last navigation let through that may be the main frame's, and of the
  // page last committed: the engine still names the page being left when a load that the page
  // started begins.
  std::string navigating_to;
  std::string committed;
  // Counts the presses, releases and keys the view received: a new-window request carries the
  // count of the input it came from.
  std::uint64_t input_serial = 0;

  // The dialogs the page shows, until the user closes them: for an alert, confirm, prompt or
  // leave-the-page question the engine's widget inside the view, for a print its operation.
  // While one stands the page runs no script at all.
  std::vector<const void*> dialogs;
  // The evaluations not answered yet.
  std::vector<std::weak_ptr<EvalCall>> evaluations;

  // An unfinished drag over the view.
  bool dragging = false;
  bool dropping = false;
  std::vector<std::string> drag_paths;
  guint leave_source = 0;
};

struct WindowImpl {
  App::Impl* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkOverlay* overlay = nullptr;
  WebViewImpl* webview = nullptr;  // the window's own web view
  GtkCssProvider* css = nullptr;   // the window's background
  bool drag_drop = true;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool fullscreen = false;
  bool maximized = false;
  bool focused = false;
  PhysicalSize last_size;
  PhysicalPosition last_position;
  int last_scale = 1;
  std::vector<std::function<void(const WindowEvent&)>> listeners;
  std::vector<std::string> children;  // labels of the child web views, in creation order
};

struct App::Impl {
  App* app = nullptr;
  Builder::Parts parts;
  std::shared_ptr<MainQueue> queue;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<EventFlow> events;  // events on their way to the pages
  std::shared_ptr<const AssetSource> assets;
  WebKitWebContext* context = nullptr;
  std::string call_key;
  std::string bridge_script;

  std::vector<Plugin> plugins;
  std::map<std::string, std::unique_ptr<WindowImpl>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<WebViewImpl>, std::less<>> webviews;
  std::map<WebKitWebView*, WebViewImpl*> by_widget;
  std::vector<std::string> window_order;  // labels in creation order

  // Mirror of the labels for look-ups from other threads.
  mutable std::mutex info_mutex;
  std::vector<WindowInfo> info;
  std::map<std::string, std::pair<std::string, bool>, std::less<>> webview_info;  // label -> (window, child)

  bool ready = false;  // the setup step has returned: calls are served
  std::vector<std::function<void()>> held_calls;
  bool exit_requested = false;
  bool restart_requested = false;
  bool shutting_down = false;  // hooks are no longer called
  int exit_status = 0;
  std::optional<std::string> executable;
  std::vector<std::string> arguments;
  gulong theme_handlers[2] = {0, 0};

  // app.cpp
  void sync_info();
  void request_exit(int status, bool restart);
  void deliver_run_event(RunEvent& event);
  bool ask_navigation(WebViewImpl& view, const Navigation& nav);
  void report_page_load(WebViewImpl& view, const PageLoad& load);
  void report_window_event(WindowImpl& window, WindowEvent& event);
  void make_event_flow();
  void schedule_event_flush();
  std::expected<void, std::string> init_plugin(Plugin& plugin);
  void on_ready();

  // window.cpp
  std::expected<WindowImpl*, std::string> create_window(const WindowConfig& config);
  std::expected<WebViewImpl*, std::string> add_child(std::string_view window_label, ChildWebViewConfig config);
  WebViewImpl* make_webview(const std::string& label, const std::string& window_label, bool child);
  void forget_webview(WebViewImpl* view);
  void forget_window(WindowImpl* window);
  void destroy_all_windows();
  void add_script(WebViewImpl& view, const UserScript& script);
  WindowImpl* find_window(std::string_view label) const;
  WebViewImpl* find_webview(std::string_view label) const;
  void on_theme_changed();
  // A paste key pressed in `view`: true when it is taken (the paste goes to the paste source).
  bool take_paste_key(WebViewImpl& view, GdkEventKey* event);
  void paste(const std::string& label, const PasteChoice& choice);

  // bridge.cpp
  void handle_bridge(WebKitURISchemeRequest* request);
  void serve_held_calls();

  // schemes.cpp
  void register_schemes();
  void handle_assets(WebKitURISchemeRequest* request);
  void handle_custom(const SchemeEntry& entry, WebKitURISchemeRequest* request);
  void connect_downloads();
};

// The bridge's page script with the call key in place.
std::string bridge_script(std::string_view call_key);

// Finishes an engine request with a response. Main thread.
void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers, Bytes body);

// Reads a request's whole body (empty without one). Main thread.
Bytes read_request_body(WebKitURISchemeRequest* request);

// Request headers with lower-cased names.
Headers request_headers(WebKitURISchemeRequest* request);

// A GObject reference owned by a shared pointer; the last owner drops it (on the main thread).
template <typename T>
std::shared_ptr<T> hold_object(T* object) {
  return std::shared_ptr<T>(static_cast<T*>(g_object_ref(object)), [](T* o) {
    // The last reference may go on a worker once the main thread has finished the request;
    // the engine's objects are let go on the main thread only.
    if (g_main_context_is_owner(g_main_context_default())) {
      g_object_unref(o);
    } else {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            g_object_unref(data);
            return G_SOURCE_REMOVE;
          },
          o, nullptr);
    }
  });
}

} // namespace lunso::shell
