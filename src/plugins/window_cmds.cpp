/*
 * Serves window calls from a page. A name is checked against one fixed table and then handled in
 * stages: answers that need no window, monitor and pointer queries that need only a display, and
 * last the commands that act on one resolved window. Coordinates read here from GTK and GDK are
 * logical and are multiplied by an integer scale before they leave, so the page gets physical
 * pixels, while the minimum size is taken in logical ones. Small lambdas turn each outcome into a
 * resolve or a reject and report the call as handled.
 */
#include "plugins/window_cmds.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json.h"
#include "shell/app.h"
#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

namespace {

// This table is the gate and the chain of comparisons in handle_window does the work, so a new
// command needs an entry here and a branch there. The array size must equal the number of entries:
// with a larger one the spare elements would be empty strings, and an empty command name would
// pass as known.
constexpr std::array<std::string_view, 35> kWindowCommands = {
    "activity_name",  "available_monitors", "current_monitor", "cursor_position",  "get_all_windows",
    "inner_position", "inner_size",         "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated",   "is_enabled",         "is_focused",      "is_fullscreen",    "is_maximizable",
    "is_maximized",   "is_minimizable",     "is_minimized",    "is_resizable",     "is_visible",
    "monitor_from_point", "outer_position", "outer_size",      "primary_monitor",  "scale_factor",
    "scene_identifier", "theme",            "title",           "close",            "minimize",
    "set_focus",      "set_min_size",       "start_dragging",  "toggle_maximize",  "unminimize"};

Json position_json(std::int64_t x, std::int64_t y) {
  Json j = Json::object();
  j["x"] = x;
  j["y"] = y;
  return j;
}

Json size_json(std::uint64_t width, std::uint64_t height) {
  Json j = Json::object();
  j["width"] = width;
  j["height"] = height;
  return j;
}

// A null monitor becomes JSON null, so "no such monitor" is an answer and not an error. Each
// monitor is scaled by its own factor: one at logical x 1920 with scale 2 is reported at x 3840.
Json monitor_json(GdkMonitor* m) {
  if (!m) return Json(nullptr);
  int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  GdkRectangle g, a;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &a);
  const char* model = gdk_monitor_get_model(m);
  Json j = Json::object();
  j["name"] = model ? Json(model) : Json(nullptr);
  j["position"] = position_json(std::int64_t(g.x) * scale, std::int64_t(g.y) * scale);
  // Negative extents are cut to 0 before the cast to unsigned, where they would wrap to huge
  // numbers. The product is formed in 64 bits.
  j["size"] = size_json(std::uint64_t(std::max(0, g.width)) * scale, std::uint64_t(std::max(0, g.height)) * scale);
  Json area = Json::object();
  area["position"] = position_json(std::int64_t(a.x) * scale, std::int64_t(a.y) * scale);
  area["size"] = size_json(std::uint64_t(std::max(0, a.width)) * scale, std::uint64_t(std::max(0, a.height)) * scale);
  j["workArea"] = std::move(area);
  j["scaleFactor"] = scale;
  return j;
}

// Falls back to the default display when the window is null or yields none. The result can still
// be null, so callers test it.
GdkDisplay* display_of(GtkWindow* w) {
  GdkDisplay* d = w ? gtk_widget_get_display(GTK_WIDGET(w)) : nullptr;
  return d ? d : gdk_display_get_default();
}

// A window that is not realised has no GdkWindow yet. It then has no state bits, so it reads as
// neither minimised nor kept above.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

// Dark if either source says so: the application's preference flag, or a theme name with a dark
// ending. Without settings the answer is light.
bool dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean dark = FALSE;
  gchar* name = nullptr;
  // The string comes back as a copy owned by the caller, hence the g_free once it has been copied
  // again.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  // Lower case first, so that "Adwaita-Dark" matches "-dark". The unsigned char parameter matters:
  // std::tolower is undefined for negative values, which plain char can hold for non-ASCII bytes.
  std::transform(theme.begin(), theme.end(), theme.begin(), [](unsigned char c) { return std::tolower(c); });
  return dark || theme.ends_with("-dark") || theme.ends_with(":dark");
}

// Begins a move of the window by the pointer, as the title bar would. Only while a mouse button
// is held: otherwise the pointer would stay grabbed with no release to end the move.
Status start_dragging(GtkWindow* w) {
  GdkDisplay* display = display_of(w);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (!pointer || !gdk) return std::unexpected(std::string("the window cannot be dragged now"));
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  // Only the button mask is wanted here; the coordinates this call could give are relative to the
  // window and of no use for the drag.
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
  // The lowest button wins when several are held: with the first and third down, the drag is
  // started for button 1.
  int button = (mask & GDK_BUTTON1_MASK) ? 1 : (mask & GDK_BUTTON2_MASK) ? 2 : (mask & GDK_BUTTON3_MASK) ? 3 : 0;
  if (button == 0) return std::unexpected(std::string("the window can only be dragged while a mouse button is held"));
  gint x = 0, y = 0;
  // The move needs root coordinates, so the position is read from the device itself.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  guint32 time = gtk_get_current_event_time();
  gtk_window_begin_move_drag(w, button, x, y, time ? time : GDK_CURRENT_TIME);
  return {};
}

// Returns false with the responder untouched for a name outside the table, so that the caller can
// still answer. The lambdas below return true after answering, which lets one return statement
// both answer the call and report it as handled.
bool handle_window(App& app, std::string_view command, Invoke&& call, Responder responder) {
  if (!is_window_command(command)) return false;
  CallArgs args(command, call);
  auto fail = [&](std::string text) {
    responder.reject(std::move(text));
    return true;
  };
  auto ok = [&](Json value) {
    responder.resolve(std::move(value));
    return true;
  };

  // These names are in the table although they have no answer here, so the page gets this specific
  // error and not the result for an unknown command.
  if (command == "activity_name" || command == "scene_identifier") {
    return fail("`" + std::string(command) + "` is not available on this platform");
  }
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& w : app.windows()) labels.push_back(w.label);
    return ok(std::move(labels));
  }
  if (command == "theme") return ok(Json(dark_theme() ? "dark" : "light"));
  if (command == "available_monitors" || command == "primary_monitor" || command == "monitor_from_point" ||
      command == "cursor_position") {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    if (command == "available_monitors") {
      Json list = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return ok(std::move(list));
    }
    if (command == "primary_monitor") return ok(monitor_json(gdk_display_get_primary_monitor(display)));
    if (command == "monitor_from_point") {
      auto x = args.number("x");
      if (!x) return fail(x.error());
      auto y = args.number("y");
      if (!y) return fail(y.error());
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        int scale = std::max(1, gdk_monitor_get_scale_factor(m));
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        double left = double(g.x) * scale, top = double(g.y) * scale;
        // The bounds are half-open, so a point on a shared edge belongs to one monitor only: with
        // one covering 0 to 1920 and the next starting at 1920, x 1920 is on the second. They are
        // scaled as in monitor_json, so a position reported there leads back to its monitor.
        if (*x >= left && *x < left + double(g.width) * scale && *y >= top && *y < top + double(g.height) * scale) {
          return ok(monitor_json(m));
        }
      }
      // A point outside all monitors gives null, and so does NaN, which fails the comparisons
      // above.
      return ok(Json(nullptr));
    }
    // Of the four names that enter this block only cursor_position is left here.
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    // The scale of the monitor under the pointer applies: logical 100, 50 on a monitor with scale
    // 2 becomes 200, 100.
    int scale = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
    return ok(position_json(std::int64_t(x) * scale, std::int64_t(y) * scale));
  }

  // The rest act on one window.
  auto label = args.optional_string("label");
  if (!label) return fail(label.error());
  std::string target = label->value_or(call.window_label);
  auto window = app.window(target);
  GtkWindow* w = window ? window->gtk_window() : nullptr;
  // From here on both the handle and the GTK window are known to exist, and the branches below use
  // them without testing again.
  if (!window || !w) return fail("window not found: " + target);
  // For queries that can fail: the error text rejects the call, a value goes through the given
  // converter. The next lambda does the same for actions, which have no value and resolve with
  // null.
  auto answer = [&](const auto& r, auto to_json) {
    if (!r) return fail(r.error());
    return ok(to_json(*r));
  };
  auto status = [&](Status r) { return r ? ok(Json(nullptr)) : fail(r.error()); };

  if (command == "close") {
    gtk_window_close(w);  // a close request, as from the title bar: the program may keep the window
    return ok(Json(nullptr));
  }
  if (command == "minimize") {
    gtk_window_iconify(w);
    return ok(Json(nullptr));
  }
  if (command == "unminimize") return status(window->unminimize());
  if (command == "set_focus") return status(window->set_focus());
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    // The internal variant leaves a window that cannot be resized as it is and still reports
    // success; the plain command has no such check.
    if (command == "internal_toggle_maximize" && !gtk_window_get_resizable(w)) return ok(Json(nullptr));
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return ok(Json(nullptr));
  }
  if (command == "set_min_size") {
    const Json* size = args.find("size");
    if (!size) return status(window->set_min_size(std::nullopt));
    // -1 stands for "not given". A size that is no object, a missing member or one that is not a
    // number all leave it in place, and the single range check below refuses them: {"width": 800}
    // fails because the height is still -1.
    double width = -1, height = -1;
    if (size->is_object()) {
      if (const Json* v = base::find_member(*size, "width")) width = base::as_double(*v).value_or(-1);
      if (const Json* v = base::find_member(*size, "height")) height = base::as_double(*v).value_or(-1);
    }
    // The finite test is needed for NaN, which would pass all the range comparisons.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0 || width > 1e6 || height > 1e6) {
      return fail(args.wrong_type("size", *size, "null or {\"width\", \"height\"} in logical pixels"));
    }
    return status(window->set_min_size(LogicalSize{width, height}));
  }
  if (command == "start_dragging") return status(start_dragging(w));

  // Queries asked through the window handle can fail and go through answer; those read straight
  // from GTK or GDK always resolve.
  if (command == "is_maximized") return answer(window->is_maximized(), [](bool v) { return Json(v); });
  if (command == "is_fullscreen") return answer(window->is_fullscreen(), [](bool v) { return Json(v); });
  if (command == "is_focused") return answer(window->is_focused(), [](bool v) { return Json(v); });
  if (command == "is_visible") return answer(window->is_visible(), [](bool v) { return Json(v); });
  if (command == "is_minimized") return ok(Json((state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0));
  if (command == "is_always_on_top") return ok(Json((state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0));
  if (command == "is_closable") return ok(Json(bool(gtk_window_get_deletable(w))));
  if (command == "is_decorated") return ok(Json(bool(gtk_window_get_decorated(w))));
  // One GTK property answers both questions, so the two commands cannot differ.
  if (command == "is_resizable" || command == "is_maximizable") return ok(Json(bool(gtk_window_get_resizable(w))));
  if (command == "is_minimizable") return ok(Json(true));
  if (command == "is_enabled") return ok(Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w)))));
  if (command == "title") return answer(window->title(), [](const std::string& v) { return Json(v); });
  if (command == "scale_factor") return answer(window->scale_factor(), [](double v) { return Json(v); });
  if (command == "inner_size" || command == "outer_size") {
    auto r = command == "inner_size" ? window->inner_size() : window->outer_size();
    return answer(r, [](PhysicalSize s) { return size_json(s.width, s.height); });
  }
  if (command == "outer_position") {
    return answer(window->outer_position(), [](PhysicalPosition p) { return position_json(p.x, p.y); });
  }
  if (command == "inner_position") {
    // The origin of the GdkWindow is its content corner in root coordinates. Before the window is
    // realised there is none, and GTK's own record of the position is used.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    gint x = 0, y = 0;
    if (gdk) {
      gdk_window_get_origin(gdk, &x, &y);
    } else {
      gtk_window_get_position(w, &x, &y);
    }
    int scale = scale_of(w);
    return ok(position_json(std::int64_t(x) * scale, std::int64_t(y) * scale));
  }
  if (command == "current_monitor") {
    GdkDisplay* display = display_of(w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // Without a GdkWindow no monitor can be found, and the page gets null.
    GdkMonitor* m = (display && gdk) ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    return ok(monitor_json(m));
  }
  // Reached only by a name that is in the table but has no branch above.
  return false;
}

} // namespace

bool is_window_command(std::string_view command) {
  return std::find(kWindowCommands.begin(), kWindowCommands.end(), command) != kWindowCommands.end();
}

Plugin make_window_plugin() {
  Plugin p;
  p.name = "window";
  p.on_command = [](App& app, std::string_view command, Invoke&& call, Responder responder) {
    return handle_window(app, command, std::move(call), std::move(responder));
  };
  return p;
}

} // namespace lunso::shell::plugins
