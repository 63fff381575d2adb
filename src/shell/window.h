#pragma once
// Handles on windows and web views, by label. A handle is a small value that any thread may
// hold and use: requests made on the main thread run at once, from another thread they are
// posted and run in the order posted (nobody waits for them); queries from another thread wait
// for the main thread's answer. A handle whose window has gone answers with an error.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"
#include "shell/types.h"
#include "shell/window_config.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace lunso::shell {

class App;

using Status = std::expected<void, std::string>;

// How long a query made off the main thread waits for the answer.
inline constexpr std::chrono::milliseconds kQueryLimit = std::chrono::seconds(10);

class WebView;

class Window {
 public:
  Window(App* app, std::string label) : m_app(app), m_label(std::move(label)) {}

  const std::string& label() const { return m_label; }
  App& app() const { return *m_app; }

  // Requests.
  Status show() const;
  Status hide() const;
  Status set_focus() const;
  Status unminimize() const;
  Status destroy() const;  // always posted, also from the main thread
  Status set_inner_size(PhysicalSize size) const;
  Status set_outer_position(PhysicalPosition position) const;
  Status center() const;
  Status set_icon(Icon icon) const;
  // The window's own background and its app web view's; nothing restores the toolkit's default.
  Status set_background_color(std::optional<Rgba> color) const;
  Status set_fullscreen(bool on) const;
  Status set_min_size(std::optional<LogicalSize> size) const;
  Status set_title(std::string title) const;

  // Queries.
  std::expected<bool, std::string> is_maximized() const;
  std::expected<bool, std::string> is_fullscreen() const;
  std::expected<bool, std::string> is_focused() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<PhysicalPosition, std::string> outer_position() const;
  std::expected<PhysicalSize, std::string> inner_size() const;
  std::expected<PhysicalSize, std::string> outer_size() const;
  std::expected<double, std::string> scale_factor() const;
  // The monitor the window is on; nothing when it is on none.
  std::expected<std::optional<Monitor>, std::string> current_monitor() const;
  std::expected<std::string, std::string> title() const;

  // The window's own web view, which bears the window's label.
  WebView webview() const;

  // Calls `listener` on the main thread with each event of this window, for the window's life,
  // after the window-event hooks.
  void on_event(std::function<void(const WindowEvent&)> listener) const;

  // Main thread only: the toolkit window, or null when the window has gone.
  GtkWindow* gtk_window() const;

 private:
  App* m_app;
  std::string m_label;
};

struct EvalOptions {
  enum class Kind {
    Expression,     // one expression; its value is the result
    AsyncFunction,  // a function body run with `await` allowed; its return value is the result
  };
  Kind kind = Kind::Expression;
  std::string world;  // empty: the page's own world
};

// A script's result: the value as JSON (undefined and functions give null), or the engine's
// error message.
using EvalResult = std::expected<Json, std::string>;

// A script's value as the engine handed it back: copied out on the main thread, not yet read.
// Reading its JSON is left to the thread that waits for it.
struct EvalValue {
  enum class Kind {
    Nothing,  // null, undefined or a function
    Text,     // a string: `text` is the string itself
    Json,     // any other value: `text` is its JSON text
  };
  Kind kind = Kind::Nothing;
  std::string text;
};
// The value, or the engine's error message.
using EvalOutcome = std::expected<EvalValue, std::string>;

// An evaluation's failure while the page shows a dialog (alert, confirm, prompt, leave the page,
// print): the page runs no script until the user closes it, so waiting would only wait for the
// user.
inline constexpr std::string_view kDialogOpen = "dialogOpen";

// A page decides how long the value it answers is: past this many characters it is refused
// ("tooLarge") before it is copied out of the engine. Receiving a value holds the main thread
// in the engine for about 13 ms per MiB, so callers that can should refuse it in the page.
inline constexpr std::size_t kMaxEvalResult = std::size_t(64) << 20;

class WebView {
 public:
  WebView(App* app, std::string label, std::string window_label, bool child)
      : m_app(app), m_label(std::move(label)), m_window_label(std::move(window_label)), m_child(child) {}

  const std::string& label() const { return m_label; }
  const std::string& window_label() const { return m_window_label; }
  // A web view laid over a window's page (a web tab), as opposed to the window's own.
  bool is_child() const { return m_child; }
  Window window() const { return Window(m_app, m_window_label); }
  App& app() const { return *m_app; }

  // Requests. Placement and closing apply to child web views only.
  Status show() const;
  Status hide() const;
  Status set_bounds(LogicalRect bounds) const;
  Status navigate(std::string url) const;
  Status reload() const;
  // One step through the view's own history, which no page script can change.
  Status go_back() const;
  Status go_forward() const;
  Status close() const;
  Status set_background_color(Rgba color) const;

  // Adds a script for the pages loaded from now on; off the main thread waits at most `limit`.
  Status add_user_script(UserScript script, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Evaluates `script`; `done` is called once, on the main thread, with the value as the engine
  // gave it. From any thread. While the page shows a dialog, and for an evaluation under way when
  // one opens, `done` has `kDialogOpen` at once; the dialog stays open for the user.
  void evaluate_async(std::string script, EvalOptions options, std::function<void(EvalOutcome)> done) const;
  // The same, waiting at most `limit` for the result and reading it on the calling thread. Not on
  // the main thread (it would never see the answer): there it fails at once.
  EvalResult evaluate(std::string script, EvalOptions options, std::chrono::milliseconds limit) const;

  std::expected<std::string, std::string> url() const;
  // The media type of the response the shown page came with, as the engine received it (not as
  // the page's own scripts may tell it); empty when there is none.
  std::expected<std::string, std::string> content_type() const;

  // Calls `listener` on the main thread with each drag-and-drop event of this web view.
  void on_drag_drop(std::function<void(const DragDrop&)> listener) const;

  // Main thread only: the engine's view, or null when it has gone.
  WebKitWebView* widget() const;

 private:
  App* m_app;
  std::string m_label;
  std::string m_window_label;
  bool m_child;
};

// What exists, for lists and look-ups from any thread.
struct WindowInfo {
  std::string label;
  std::vector<std::string> webviews;  // the window's own web view first, then the child web views
};

} // namespace lunso::shell
