// The app windows' operations over shell::App.
#include "desktop/os/linux/windows/app_window_ops.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "desktop/os/linux/windows/window_wiring.h"

namespace lunso::os {

// Copies field by field because the configuration and the shell have separate types, even for
// nested values such as colours. A new key takes effect only once it is added here.
shell::WindowConfig shell_window_config(const config::WindowConfig& d) {
  shell::WindowConfig out;
  out.label = d.label;
  // Every kind other than App is passed on as External.
  out.url = shell::WindowUrl{d.url.kind == config::WindowUrl::Kind::App ? shell::WindowUrl::Kind::App
                                                                        : shell::WindowUrl::Kind::External,
                             d.url.value};
  out.create = d.create;
  out.title = d.title;
  out.width = d.width;
  out.height = d.height;
  out.min_width = d.min_width;
  out.min_height = d.min_height;
  out.max_width = d.max_width;
  out.max_height = d.max_height;
  out.x = d.x;
  out.y = d.y;
  out.center = d.center;
  // An absent margin stays unset instead of becoming a margin of zero.
  if (d.prevent_overflow) {
    out.prevent_overflow = shell::OverflowMargin{d.prevent_overflow->width, d.prevent_overflow->height};
  }
  if (d.background_color) {
    const config::Rgba& c = *d.background_color;
    out.background_color = shell::Rgba{c.red, c.green, c.blue, c.alpha};
  }
  out.decorations = d.decorations;
  out.resizable = d.resizable;
  out.closable = d.closable;
  out.focus = d.focus;
  out.focusable = d.focusable;
  out.visible = d.visible;
  out.drag_drop_enabled = d.drag_drop_enabled;
  out.fullscreen = d.fullscreen;
  out.maximized = d.maximized;
  out.always_on_top = d.always_on_top;
  out.always_on_bottom = d.always_on_bottom;
  out.visible_on_all_workspaces = d.visible_on_all_workspaces;
  out.skip_taskbar = d.skip_taskbar;
  out.zoom_hotkeys_enabled = d.zoom_hotkeys_enabled;
  out.javascript_disabled = d.javascript_disabled;
  out.user_agent = d.user_agent;
  return out;
}

ShellWindowOps::ShellWindowOps(shell::App& app, Definitions definitions)
    : m_app(app), m_definitions(std::move(definitions)) {}

// Returns a copy of the first definition with the main label, or nothing when there are no
// definitions or none matches.
std::optional<config::WindowConfig> ShellWindowOps::main_definition() const {
  if (!m_definitions) return std::nullopt;
  for (const auto& d : *m_definitions) {
    if (d.label == app_windows::kMainLabel) return d;
  }
  return std::nullopt;
}

bool ShellWindowOps::exists(std::string_view label) const { return m_app.window(label).has_value(); }

// Lists each window's label followed by those of its web views, without removing duplicates: a
// window "a" with web views "a" and "b" gives a, a, b.
std::vector<std::string> ShellWindowOps::labels() const {
  std::vector<std::string> out;
  for (const shell::WindowInfo& info : m_app.windows()) {
    out.push_back(info.label);
    out.insert(out.end(), info.webviews.begin(), info.webviews.end());
  }
  return out;
}

// Restores and shows the window before asking for focus, since a hidden or minimized window cannot
// usefully take it. A missing window is ignored and the results of the steps are dropped.
void ShellWindowOps::bring_forward(std::string_view label) {
  auto window = m_app.window(label);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void ShellWindowOps::destroy(std::string_view label) {
  // Does nothing when the window is already gone, so a repeated call is harmless.
  if (auto window = m_app.window(label)) (void)window->destroy();
}

void ShellWindowOps::set_outer_position(std::string_view label, shell::PhysicalPosition position) {
  if (auto window = m_app.window(label)) (void)window->set_outer_position(position);
}

namespace {

const std::string kNoWindow = "window not found";

} // namespace

// A missing window is an error and not `false`, so the caller can tell it from a window that is
// not maximized.
std::expected<bool, std::string> ShellWindowOps::is_maximized(std::string_view label) const {
  auto window = m_app.window(label);
  if (!window) return std::unexpected(kNoWindow);
  return window->is_maximized();
}

std::expected<bool, std::string> ShellWindowOps::is_fullscreen(std::string_view label) const {
  auto window = m_app.window(label);
  if (!window) return std::unexpected(kNoWindow);
  return window->is_fullscreen();
}

// Read as `set_outer_position` places a window. The shell's own query reports the toolkit's frame
// extents, which for a window with our client-side frame include its invisible resize border, so
// a position read there and set again would drift by that border.
std::expected<shell::PhysicalPosition, std::string> ShellWindowOps::outer_position(std::string_view label) const {
  auto window = m_app.window(label);
  if (!window) return std::unexpected(kNoWindow);
  // GTK may be used only on the main thread, so the reading is done there under a time limit. The
  // window handle is captured by value, so the task does not depend on this method's locals.
  auto position = m_app.call_main(
      [w = *window]() -> std::optional<shell::PhysicalPosition> {
        GtkWindow* gtk_window = w.gtk_window();
        if (!gtk_window) return std::nullopt;
        int x = 0, y = 0;
        gtk_window_get_position(gtk_window, &x, &y);
        // GTK gives the position in logical units, and the scale factor turns it into physical
        // pixels: (100, 50) at factor 2 becomes (200, 100).
        int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window)));
        return shell::PhysicalPosition{x * scale, y * scale};
      },
      shell::kQueryLimit);
  // The outer layer is empty when the call itself failed, the inner one when there was no GTK
  // window; both give the same error.
  if (!position || !*position) return std::unexpected(kNoWindow);
  return **position;
}

std::expected<double, std::string> ShellWindowOps::scale_factor(std::string_view label) const {
  auto window = m_app.window(label);
  if (!window) return std::unexpected(kNoWindow);
  return window->scale_factor();
}

// Creates the window but keeps no handle to it: `wire` and `show` find it again by label, and are
// to be called in that order.
std::expected<void, std::string> ShellWindowOps::build(const config::WindowConfig& definition) {
  shell::WindowConfig config = shell_window_config(definition);
  // Overrides the definition's own visibility, so a window defined as visible still waits for
  // `show`.
  config.visible = false;
  auto built = m_app.create_window(std::move(config));
  if (!built) return std::unexpected(std::move(built.error()));
  return {};
}

void ShellWindowOps::wire(std::string_view label) {
  if (auto window = m_app.window(label)) wire_window(m_app, *window);
}

void ShellWindowOps::show(std::string_view label) {
  if (auto window = m_app.window(label)) (void)window->show();
}

// Runs the function once on the main loop after the delay, given in milliseconds. The return value
// tells whether the timeout was set up, not whether the function has run.
bool ShellWindowOps::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  using Task = std::function<void()>;
  // The task lives on the heap because it outlasts this call. The timeout source owns it, and the
  // last callback below deletes it when the source is removed.
  auto* task = new Task(std::move(fn));
  guint id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // Ends the timeout after one run; continuing would call the function again after each
        // further delay.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<Task*>(data); });
  return id != 0;
}

app_windows::OpsFactory shell_window_ops(const config::AppConfig& config) {
  // The definitions are copied once, so the factory does not depend on `config` staying alive, and
  // the operations objects it makes share that copy.
  auto definitions = std::make_shared<const std::vector<config::WindowConfig>>(config.windows);
  return [definitions](shell::AppHandle& handle) -> std::shared_ptr<app_windows::WindowOps> {
    auto* app = dynamic_cast<shell::App*>(&handle);
    // A handle that is not a `shell::App` gets no operations object.
    if (!app) return nullptr;
    return std::make_shared<ShellWindowOps>(*app, definitions);
  };
}

void on_app_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  // Other kinds of event, such as moves or resizes, leave before an operations object is
  // allocated.
  if (event.kind() != Kind::CloseRequested && event.kind() != Kind::Destroyed) return;
  // No definitions are passed because nothing is built here; `main_definition` on this object
  // returns nothing.
  app_windows::on_window_event(app, std::make_shared<ShellWindowOps>(app, nullptr), window.label(), event);
}

} // namespace lunso::os
