/*
 * Answers page calls that ask about or act on web views, calling GTK and WebKit directly. A call
 * passes a fixed order of gates: the command name, then the commands that need no target, then the
 * label and its live widget, so the code after them can rely on a non-null widget. An accepted
 * call is answered through its responder once, and the returned bool tells the caller whether the
 * command was handled here; on false the responder is untouched.
 */
#include "plugins/webview_cmds.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "shell/app.h"
#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

namespace {

// The most a page may zoom in or out.
constexpr double kMaxZoom = 10.0;

void print_later(App& app, const std::string& label) {
  // The print dialog runs a loop of its own: it opens after the call has been answered.
  App* a = &app;
  // The label is captured, not the widget, and looked up again when the task runs: the web view
  // may be gone by then, and nothing is printed.
  app.post_main([a, label] {
    auto view = a->webview(label);
    WebKitWebView* widget = view ? view->widget() : nullptr;
    if (!widget) return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(widget));
    WebKitPrintOperation* op = webkit_print_operation_new(widget);
    webkit_print_operation_run_dialog(op, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
    g_object_unref(op);
  });
}

bool handle_webview(App& app, std::string_view command, Invoke&& call, Responder responder) {
  if (command != "get_all_webviews" && command != "internal_toggle_devtools" && command != "webview_position" &&
      command != "webview_size" && command != "print" && command != "set_webview_zoom") {
    return false;
  }
  CallArgs args(command, call);
  if (command == "internal_toggle_devtools") {
    responder.reject("developer tools are not available in this build");
    return true;
  }
  if (command == "get_all_webviews") {
    Json list = Json::array();
    for (const auto& w : app.windows()) {
      for (const auto& label : w.webviews) {
        Json entry = Json::object();
        entry["label"] = label;
        entry["windowLabel"] = w.label;
        list.push_back(std::move(entry));
      }
    }
    responder.resolve(std::move(list));
    return true;
  }
  auto label = args.optional_string("label");
  if (!label) {
    responder.reject(label.error());
    return true;
  }
  std::string target = label->value_or(call.webview_label);
  auto view = app.webview(target);
  WebKitWebView* widget = view ? view->widget() : nullptr;
  if (!widget) {
    responder.reject("webview not found: " + target);
    return true;
  }
  if (command == "set_webview_zoom") {
    auto value = args.number("value");
    if (!value) {
      responder.reject(value.error());
      return true;
    }
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too. 10 itself passes; 0 does not.
    if (!(*value > 0) || *value > kMaxZoom) {
      responder.reject(invalid_args_text("value", command, "the zoom must lie above 0 and at most 10"));
      return true;
    }
    webkit_web_view_set_zoom_level(widget, *value);
    responder.resolve(Json(nullptr));
    return true;
  }
  if (command == "print") {
    responder.resolve(Json(nullptr));
    print_later(app, target);
    return true;
  }
  // Position in the window's content area and size, in physical pixels.
  GtkWidget* w = GTK_WIDGET(widget);
  int scale = std::max(1, gtk_widget_get_scale_factor(w));
  Json out = Json::object();
  if (command == "webview_position") {
    gint x = 0, y = 0;
    GtkWidget* top = gtk_widget_get_toplevel(w);
    // Translating the view's own corner gives its offset in the toplevel in logical pixels: an
    // offset of 40 at scale 2 is reported as 80. Without another toplevel the position stays 0, 0.
    if (top && top != w) gtk_widget_translate_coordinates(w, top, 0, 0, &x, &y);
    out["x"] = std::int64_t(x) * scale;
    out["y"] = std::int64_t(y) * scale;
  } else {
    // Clamped before the cast, since a negative int would turn into a huge unsigned value. A width
    // of 800 at scale 2 gives 1600.
    out["width"] = std::uint64_t(std::max(0, gtk_widget_get_allocated_width(w))) * scale;
    out["height"] = std::uint64_t(std::max(0, gtk_widget_get_allocated_height(w))) * scale;
  }
  responder.resolve(std::move(out));
  return true;
}

} // namespace

Plugin make_webview_plugin() {
  Plugin p;
  p.name = "webview";
  p.on_command = [](App& app, std::string_view command, Invoke&& call, Responder responder) {
    return handle_webview(app, command, std::move(call), std::move(responder));
  };
  return p;
}

} // namespace lunso::shell::plugins
