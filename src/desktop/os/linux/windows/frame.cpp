// The frame task over GTK 3: style sheet, style class, title bar, backgrounds and state handler.
#include "desktop/os/linux/windows/frame.h"

#include <gtk/gtk.h>

#include <atomic>
#include <vector>

#include "config/default_icon.h"
#include "base/log.h"
#include "shell/app.h"

namespace lunso::os::frame {

static_assert(kSquareMask == (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                              GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_RIGHT_TILED |
                              GDK_WINDOW_STATE_BOTTOM_TILED | GDK_WINDOW_STATE_LEFT_TILED));
static_assert(kProviderPriority == GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

namespace {

const std::string kClassName(kFrameClass);

// What the window-state handler needs for the life of its window.
struct StateHolder {
  shell::App* app;
  std::string label;
};

void free_holder(gpointer data, GClosure*) { delete static_cast<StateHolder*>(data); }

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* holder = static_cast<StateHolder*>(data);
  auto flush = flush_for(static_cast<std::uint32_t>(event->new_window_state),
                         static_cast<std::uint32_t>(event->changed_mask));
  if (flush) holder->app->emit_to(holder->label, kFlushEvent, shell::Json(*flush));
  return FALSE;  // GTK and the other handlers still see the event
}

// A window takes client-side decorations only while it is not realized; GTK would make a realized
// one anew by itself, with a warning, and the window would come back at the screen's corner and
// smaller by the frame's border. Here it keeps its place and its content size either way.
void set_titlebar(GtkWindow* window, GtkWidget* bar) {
  GtkWidget* widget = GTK_WIDGET(window);
  if (!gtk_widget_get_realized(widget)) {
    // The frame's border would otherwise push a window placed before it by the border's width.
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_set_titlebar(window, bar);
    int now_x = 0, now_y = 0;
    gtk_window_get_position(window, &now_x, &now_y);
    if (now_x != x || now_y != y) gtk_window_move(window, x, y);
    return;
  }
  bool visible = gtk_widget_get_visible(widget);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  // Hidden first: only a window shown anew takes the position given while it was away.
  gtk_widget_hide(widget);
  gtk_widget_unrealize(widget);
  gtk_window_set_titlebar(window, bar);
  gtk_window_move(window, x, y);
  if (width > 0 && height > 0) gtk_window_resize(window, width, height);
  if (visible) gtk_widget_show(widget);
}

} // namespace

void wire_window(shell::App& app, const shell::Window& window) {
  config::Icon icon = config::default_window_icon();
  if (icon.width > 0 && icon.height > 0) {
    shell::Icon owned{std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()), icon.width, icon.height};
    (void)window.set_icon(std::move(owned));  // a failure leaves the system's icon
  }
  if (app.on_main_thread()) {
    apply(app, window);
  } else {
    app.post_main([&app, window] { apply(app, window); });
  }
}

void apply(shell::App& app, const shell::Window& window) {
  app.assert_main_thread("frame::apply");
  GtkWindow* gtk_window = window.gtk_window();
  if (!gtk_window) return;
  GtkWidget* widget = GTK_WIDGET(gtk_window);
  if (GdkScreen* screen = gtk_widget_get_screen(widget)) install_css(screen);
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), kClassName.c_str());

  // An empty box that showing the window never shows: GTK then draws the frame itself and no
  // title bar is seen.
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(bar, TRUE);
  set_titlebar(gtk_window, bar);

  const shell::Rgba clear{0, 0, 0, 0};
  if (window.set_background_color(clear)) (void)window.webview().set_background_color(clear);

  g_signal_connect_data(gtk_window, "window-state-event", G_CALLBACK(on_window_state),
                        new StateHolder{&app, window.label()}, free_holder, static_cast<GConnectFlags>(0));
}

void install_css(GdkScreen* screen) {
  static std::atomic<bool> done{false};
  if (!screen || done.exchange(true)) return;
  std::string css = frame_css();
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), &error) || error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    g_object_unref(provider);
    base::log::warn("[frame] window CSS not loaded: " + message);
    return;
  }
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), kProviderPriority);
  g_object_unref(provider);
}

} // namespace lunso::os::frame
