#pragma once
// The web-view application shell: built once from a Builder, then run on the main thread for
// the rest of the process. It knows nothing of the program's commands: those arrive through
// the hooks.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/invoke.h"
#include "shell/main_queue.h"
#include "shell/plugin.h"
#include "shell/runtime.h"
#include "shell/scheme.h"
#include "shell/state_registry.h"
#include "shell/types.h"
#include "shell/window.h"
#include "shell/window_config.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace lunso::shell {

// The script that delivers an event to a web view's page.
std::string event_script(std::string_view event, const Json& payload);
// The one script that delivers several events made by `event_script`, in order.
std::string join_event_scripts(const std::vector<const std::string*>& scripts);

// The origin of the built-in asset scheme; the program's pages are served from it.
inline constexpr std::string_view kAssetScheme = "lunso";
inline constexpr std::string_view kAssetOrigin = "lunso://localhost";
// The command bridge's own scheme, and the request header that carries the call key.
inline constexpr std::string_view kBridgeScheme = "lunso-ipc";
inline constexpr std::string_view kCallKeyHeader = "Lunso-Invoke-Key";

// Answers the rejection text when a call is refused, nothing when it may go on.
using AccessCheck = std::function<std::optional<std::string>(const Invoke&)>;
// Takes a call of a program command; false when the name is unknown.
using CommandHandler = std::function<bool(AppHandle&, Invoke&&, Responder)>;
using PageLoadHook = std::function<void(App&, const WebView&, const PageLoad&)>;
using NavigationHook = std::function<bool(App&, const WebView&, const Navigation&)>;
using WindowEventHook = std::function<void(App&, const Window&, WindowEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunEventHook = std::function<void(App&, RunEvent&)>;
// How a paste into a web view goes, decided away from the main thread and answered once, from
// any thread: by the engine's own paste, or with `text` alone (none: nothing is pasted).
enum class PasteBy { Engine, Text };
struct PasteChoice {
  PasteBy by = PasteBy::Text;
  std::optional<std::string> text;
};
using PasteAnswer = std::function<void(PasteChoice)>;
using PasteSource = std::function<void(App&, PasteAnswer)>;

// Where the web engine keeps cookies, storage and caches.
struct WebDataConfig {
  std::string data_dir;     // empty: nothing is kept on disk
  std::string cache_dir;    // empty: `data_dir`
  std::string cookie_file;  // empty: "cookies" in `data_dir`
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Shared state registered in order while the shell is assembled.
  StateRegistry& state();

  Builder& plugin(Plugin plugin);
  // A window created when the main loop is ready (when its `create` is set).
  Builder& window(WindowConfig config);
  Builder& assets(AssetSource source);
  Builder& web_data(WebDataConfig config);
  // Refuses calls before any handler sees them, and before their body is read (the call it is
  // given has none yet). Without one, only the application's own pages may call, and every
  // other page's call is refused as "Command {} not allowed by ACL".
  Builder& access_check(AccessCheck check);
  Builder& on_command(CommandHandler handler);
  // An asynchronous scheme. `origin` Local makes its pages count as the application's own.
  Builder& uri_scheme(std::string name, SchemeHandler handler, SchemeOrigin origin = SchemeOrigin::Remote);
  Builder& on_page_load(PageLoadHook hook);
  Builder& on_navigation(NavigationHook hook);
  // Several hooks may be added; each sees every event, in the order added.
  Builder& on_window_event(WindowEventHook hook);
  Builder& setup(SetupHook hook);
  Builder& on_run_event(RunEventHook hook);
  Builder& runtime_options(RuntimeOptions options);
  // The paste keys (the toolkit's bindings for a text field's paste, and Ctrl+Shift+V) in an
  // editable part of any web view ask `source` how to paste before the engine reads the
  // clipboard: its read has no time limit, runs on the main thread and cannot be stopped. By the
  // engine, the page gets the engine's own paste with all it reads. By text, the page gets a
  // `paste` event holding the text (text/plain), which it may cancel; otherwise the text is
  // inserted at its caret. The page sees no keydown for the key.
  Builder& paste_source(PasteSource source);

  // Starts the toolkit and the web engine and initialises the plug-ins in order; the calling
  // thread becomes the main thread. No window exists yet.
  std::expected<std::unique_ptr<App>, std::string> build();

  struct Parts;

 private:
  std::unique_ptr<Parts> m_parts;
};

class App final : public AppHandle {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // AppHandle.
  StateRegistry& state() override;
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void emit_holding(std::string_view event, const Json& payload, std::shared_ptr<const void> held) override;
  void emit_with(std::string_view event, const Json& payload, EmitOptions options) override;
  bool on_main_thread() const override;
  void post_main(std::function<void()> fn) override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> job) override;
  void exit(int status) override;
  void restart() override;

  // Posts `fn` and waits at most `limit` for its result; runs it at once on the main thread.
  template <typename F>
  auto call_main(F&& fn, std::chrono::milliseconds limit) {
    return main_queue().call(std::forward<F>(fn), limit);
  }
  // Stops the process when called off the main thread.
  void assert_main_thread(const char* where) const;

  // Runs the main loop: creates the configured windows, runs the setup step, serves until an
  // exit is requested, then runs the exit steps (and starts the program again after a restart
  // request). Answers the exit status: the requested one, or 101 when the setup step failed.
  int run();
  // `run`, then ends the process with its status without running any destructor.
  [[noreturn]] void run_and_exit();

  // Windows and web views, from any thread.
  std::optional<Window> window(std::string_view label) const;
  std::optional<WebView> webview(std::string_view label) const;
  std::vector<WindowInfo> windows() const;
  // Builds a window and its web view; off the main thread waits for the main thread.
  std::expected<Window, std::string> create_window(WindowConfig config);
  // Lays a new child web view over a window's page; off the main thread waits likewise.
  std::expected<WebView, std::string> add_child_webview(std::string_view window_label, ChildWebViewConfig config);

  // Main thread only: the web view the engine names, when the shell knows it.
  std::optional<WebView> webview_of(WebKitWebView* view) const;
  // Main thread only: the one web context every web view shares.
  WebKitWebContext* web_context() const;

  // Adds a plug-in while the application runs; off the main thread waits for its init.
  Status add_plugin(Plugin plugin);

  // The address of an asset path ("index.html", "/notes") under the asset origin.
  static std::string app_url(std::string_view path);

  Runtime& runtime();
  MainQueue& main_queue() const;

  struct Impl;
  Impl& impl() const { return *m_impl; }

 private:
  friend class Builder;
  App();
  std::unique_ptr<Impl> m_impl;
};

} // namespace lunso::shell
