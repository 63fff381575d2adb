// Windows and web views over GTK 3 and WebKitGTK: creation, signals, requests and queries.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/file_uri.h"
#include "base/json.h"
#include "base/sync.h"
#include "shell/app_impl.h"

namespace lunso::shell {

namespace {

// Errors the handles return: the first two when a label matches no record on the main thread, the
// third when the queue refuses a post, the last when a call that waits for the main thread brings
// nothing back.
const std::string kNoWindow = "window not found";
const std::string kNoWebView = "webview not found";
const std::string kLoopEnded = "the main loop has ended";
const std::string kNoAnswer = "the main loop did not answer";

// Never below 1, so callers may divide by the result.
int scale_of(GtkWidget* widget) {
  int s = gtk_widget_get_scale_factor(widget);
  return s < 1 ? 1 : s;
}

// Rounds towards minus infinity, so -0.5 at scale 1 gives -1. The clamping comes before the cast,
// because converting a double outside the integer's range is undefined. The lower bound is written
// as a subtraction since 2147483648 does not fit an int.
std::int32_t to_physical(double logical, int scale) {
  double v = std::floor(logical * scale);
  if (v > 2147483647.0) return 2147483647;
  if (v < -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

// As to_physical, but for an extent: a negative value becomes 0, and the upper bound is that of
// the unsigned type.
std::uint32_t to_physical_size(double logical, int scale) {
  double v = std::floor(logical * scale);
  if (v < 0) return 0;
  if (v > 4294967295.0) return 4294967295U;
  return static_cast<std::uint32_t>(v);
}

// Writes a colour for a style sheet, with alpha scaled from 0..255 to 0..1: red 255, alpha 51
// gives "rgba(255,0,0,0.2)". `to_chars` adds no terminating zero, so one is stored before the
// buffer is used as a C string.
std::string css_color(Rgba c) {
  char alpha[32];
  auto r = std::to_chars(alpha, alpha + sizeof alpha, c.alpha / 255.0);  // never the locale's decimal comma
  *r.ptr = '\0';
  return "rgba(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) + "," +
         alpha + ")";
}

GdkRGBA gdk_color(Rgba c) { return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0}; }

// Tries the monitor the window is on, then the primary one, then the first. A window that is not
// realized has no GdkWindow yet, so it starts at the second step. Null is left for a missing
// display or a display without monitors.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display) return nullptr;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// Inner size in logical pixels: the area the web views fill.
std::pair<int, int> inner_logical(const WindowImpl& w) {
  GtkWidget* overlay = GTK_WIDGET(w.overlay);
  if (gtk_widget_get_realized(overlay)) {
    int width = gtk_widget_get_allocated_width(overlay);
    int height = gtk_widget_get_allocated_height(overlay);
    // A widget that has not been laid out yet reports 1 by 1. That is not a real size, so the
    // window's own size is used until the first layout.
    if (width > 1 || height > 1) return {width, height};
  }
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  return {width, height};
}

// Logical rectangle of the window with its frame. Before the window is realized there is no frame
// to measure, so the position GTK would use is combined with the inner size.
GdkRectangle outer_logical(const WindowImpl& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkRectangle rect{0, 0, 0, 0};
  if (gdk && gtk_widget_get_realized(GTK_WIDGET(w.window))) {
    gdk_window_get_frame_extents(gdk, &rect);
    return rect;
  }
  gtk_window_get_position(w.window, &rect.x, &rect.y);
  auto [width, height] = inner_logical(w);
  rect.width = width;
  rect.height = height;
  return rect;
}

// Hands GTK both limits together, because each call replaces the earlier hints. A limit that is
// not set stays out of the mask, which is how a limit is lifted again. Fractions are cut off and 1
// is the least value: 0.4 becomes 1.
void apply_geometry(WindowImpl& w) {
  GdkGeometry g{};
  int mask = 0;
  if (w.min_size) {
    g.min_width = std::max(1, static_cast<int>(w.min_size->width));
    g.min_height = std::max(1, static_cast<int>(w.min_size->height));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (w.max_size) {
    g.max_width = std::max(1, static_cast<int>(w.max_size->width));
    g.max_height = std::max(1, static_cast<int>(w.max_size->height));
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(w.window, nullptr, &g, static_cast<GdkWindowHints>(mask));
}

// No colour means no change, not a reset. The colour goes to two places: the window's style sheet,
// whose previous content the load replaces, and the main web view, which paints its own background
// over the window.
void apply_background(WindowImpl& w, std::optional<Rgba> color) {
  if (!color) return;
  std::string css = "window { background-color: " + css_color(*color) + "; }";
  gtk_css_provider_load_from_data(w.css, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  if (w.webview) {
    GdkRGBA c = gdk_color(*color);
    webkit_web_view_set_background_color(w.webview->view, &c);
  }
}

void center_window(WindowImpl& w) {
  GdkMonitor* m = monitor_of(w.window);
  if (!m) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(m, &area);
  GdkRectangle outer = outer_logical(w);
  // Centres in the area left by panels: an 800 wide window in a work area starting at 0 and 1920
  // wide goes to (1920 - 800) / 2 = 560. The frame is counted in the window's size.
  gtk_window_move(w.window, area.x + (area.width - outer.width) / 2, area.y + (area.height - outer.height) / 2);
}

// Copies a finished evaluation's value out of the engine without reading it: a string once its
// length is known to be within bounds, any other value as its JSON text.
EvalOutcome copy_result(JSCValue* value) {
  // These values have no JSON text of their own, so they come back as an empty EvalValue rather
  // than an error.
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value) || jsc_value_is_function(value)) {
    return EvalValue{};
  }
  const std::string too_large = "tooLarge";
  if (jsc_value_is_string(value)) {
    // The length is read without copying the string.
    JSCValue* length = jsc_value_object_get_property(value, "length");
    double units = length ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    // Written as a negation so that a length that is not a number is refused too. The script
    // length counts UTF-16 units, whereas the JSON text further down is measured in bytes.
    if (!(units <= double(kMaxEvalResult))) return std::unexpected(too_large);
    char* text = jsc_value_to_string(value);
    if (!text) return EvalValue{};
    EvalValue out{EvalValue::Kind::Text, text};
    g_free(text);
    return out;
  }
  char* text = jsc_value_to_json(value, 0);
  if (!text) return EvalValue{};
  std::size_t size = std::strlen(text);
  // The engine's buffer is measured before it is copied into a string. A text of exactly
  // `kMaxEvalResult` bytes still passes.
  EvalOutcome out = size > kMaxEvalResult ? EvalOutcome(std::unexpected(too_large))
                                          : EvalOutcome(EvalValue{EvalValue::Kind::Json, std::string(text, size)});
  g_free(text);
  return out;
}

} // namespace

// One evaluation on its way: answered once, by the engine or by a dialog that holds the page.
struct EvalCall {
  EvalOptions::Kind kind;
  std::function<void(EvalOutcome)> done;
  // Whoever answers first sets this before calling `done`; the other side sees it and stays
  // silent. That is what keeps `done` to a single call.
  bool answered = false;
};

namespace {

void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // `data` is the heap-allocated shared pointer made in evaluate_async, and this frees it on each
  // way out. It also keeps the call alive by itself: the view's list holds weak pointers, so the
  // view may be gone by now.
  std::unique_ptr<std::shared_ptr<EvalCall>> held(static_cast<std::shared_ptr<EvalCall>*>(data));
  EvalCall& call = **held;
  GError* error = nullptr;
  // The finishing function must be the partner of the one that started the evaluation, so the kind
  // is remembered in the call.
  JSCValue* value = call.kind == EvalOptions::Kind::Expression
                        ? webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)
                        : webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The result is collected even when a dialog has already answered, since the value or error must
  // be released; just the reporting is skipped.
  bool answered = call.answered;
  call.answered = true;
  if (error) {
    std::string message = error->message ? error->message : "";
    g_error_free(error);
    if (value) g_object_unref(value);
    if (!answered) call.done(std::unexpected(std::move(message)));
    return;
  }
  // An evaluation a dialog has answered already is not copied out.
  if (answered) {
    if (value) g_object_unref(value);
    return;
  }
  EvalOutcome r = copy_result(value);
  if (value) g_object_unref(value);
  call.done(std::move(r));
}

// Fails every evaluation of the view not answered yet.
void fail_evaluations(WebViewImpl& v, const std::string& why) {
  // The list is taken out of the view before the callbacks run: a `done` may start another
  // evaluation on the same view, which would change the list during the loop.
  auto pending = std::move(v.evaluations);
  v.evaluations.clear();
  for (auto& weak : pending) {
    auto call = weak.lock();
    if (!call || call->answered) continue;
    call->answered = true;
    call->done(std::unexpected(why));
  }
}

// Handed to the notifications for a dialog widget or print operation. It carries the label rather
// than the view record, because the notification may come after the record has been freed.
struct DialogWatch {
  App::Impl* app;
  std::string label;
};

void on_dialog_closed(GtkWidget* widget, gpointer data) {
  auto* watch = static_cast<DialogWatch*>(data);
  // The pointer serves just to find its entry in the list; nothing is read through it. A view that
  // has been forgotten took its list along, and there is nothing to do.
  if (WebViewImpl* v = watch->app->find_webview(watch->label)) std::erase(v->dialogs, widget);
}

// Lists the internal children as well, which `gtk_container_forall` visits and
// `gtk_container_foreach` does not.
std::vector<GtkWidget*> children_of(WebKitWebView* view) {
  std::vector<GtkWidget*> out;
  gtk_container_forall(
      GTK_CONTAINER(view), [](GtkWidget* child, gpointer list) { static_cast<std::vector<GtkWidget*>*>(list)->push_back(child); },
      &out);
  return out;
}

// A page's alert, confirm, prompt or question on leaving. The engine shows it as it always does
// (a widget inside the view, the user's to close); the view is held until that widget goes, and
// the evaluations waiting in the page fail now instead of waiting for the user.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  // The handler does not learn which widget shows the dialog. The children are listed before and
  // after the engine's own handler runs, and those that are new are taken as the dialog.
  std::vector<GtkWidget*> before = children_of(view);
  // Called directly so that the widget exists by the time the children are compared; leaving it to
  // the signal would show the dialog after this handler.
  auto show = WEBKIT_WEB_VIEW_GET_CLASS(view)->script_dialog;
  if (show) show(view, dialog);
  for (GtkWidget* child : children_of(view)) {
    if (std::find(before.begin(), before.end(), child) != before.end()) continue;
    v.dialogs.push_back(child);
    g_signal_connect_data(child, "destroy", G_CALLBACK(on_dialog_closed), new DialogWatch{v.app, v.label},
                          [](gpointer watch, GClosure*) { delete static_cast<DialogWatch*>(watch); }, GConnectFlags(0));
  }
  // Comes after the dialog is recorded: a callback that evaluates again straight away then gets
  // the same error from evaluate_async instead of waiting for the user.
  fail_evaluations(v, std::string(kDialogOpen));
  return TRUE;  // shown above: the engine's own handler must not show it twice
}

void on_print_done(gpointer data, GObject* operation) {
  std::unique_ptr<DialogWatch> watch(static_cast<DialogWatch*>(data));
  // Runs while the operation is being disposed of, so its address is compared and the object is
  // not used.
  if (WebViewImpl* v = watch->app->find_webview(watch->label)) std::erase(v->dialogs, static_cast<const void*>(operation));
}

// A page's call to print. The engine shows its print dialog once this returns and lets the
// operation go when the print is sent or given up; the page waits for that.
gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  // Stored without taking a reference. Holding one would keep the operation alive, its weak
  // notification would never come and the view would count as held for good.
  v.dialogs.push_back(operation);
  g_object_weak_ref(G_OBJECT(operation), on_print_done, new DialogWatch{v.app, v.label});
  fail_evaluations(v, std::string(kDialogOpen));
  // Lets the engine carry on and show its print dialog.
  return FALSE;
}

// Local paths from a dragged list of addresses. Addresses for which file_uri_path gives no path
// are left out, and a selection that carries no address list gives an empty vector.
std::vector<std::string> paths_of(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    if (auto path = base::file_uri_path(*u)) out.push_back(std::move(*path));
  }
  g_strfreev(uris);
  return out;
}

// ----- signal handlers ------------------------------------------------------------------------

void report_drag(WebViewImpl& v, DragDrop dd) {
  App::Impl& im = *v.app;
  if (im.shutting_down) return;
  // A window's listeners hear of drags over its main view, not over a child. The view's own
  // listeners below hear of both.
  if (!v.child) {
    if (WindowImpl* w = im.find_window(v.window_label)) {
      WindowEvent event(WindowEvent::Kind::DragDrop);
      event.drag_drop = dd;
      im.report_window_event(*w, event);
    }
  }
  // Iterates over a copy, because a listener may register another one and so reallocate the
  // original vector.
  auto listeners = v.drag_listeners;
  for (auto& l : listeners) l(dd);
}

// GTK reports the pointer in logical units relative to the widget: (10, 20) at scale 2 becomes
// (20, 40).
PhysicalPosition drag_position(WebViewImpl& v, gint x, gint y) {
  int scale = scale_of(GTK_WIDGET(v.view));
  return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  // A motion after a leave means that the drag is still over the view, so the pending Leave is
  // called off and listeners do not see it.
  if (v.leave_source) {
    g_source_remove(v.leave_source);
    v.leave_source = 0;
  }
  // The first motion of a drag is reported as Enter and later ones as Over. The paths are empty
  // until on_drag_data has received them, so an Enter may come without any.
  DragDropKind kind = v.dragging ? DragDropKind::Over : DragDropKind::Enter;
  v.dragging = true;
  report_drag(v, DragDrop{kind, v.drag_paths, drag_position(v, x, y)});
  return FALSE;  // the page handles the drag as well
}

gboolean leave_later(gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  // Cleared first: returning G_SOURCE_REMOVE ends this source, and its number must not be passed
  // to g_source_remove afterwards.
  v.leave_source = 0;
  // A drop is waiting for its data. finish_drop will end the drag, so no Leave is reported.
  if (v.dropping) return G_SOURCE_REMOVE;
  v.dragging = false;
  v.drag_paths.clear();
  report_drag(v, DragDrop{DragDropKind::Leave, {}, {}});
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  // The toolkit reports a leave right before every drop: wait to see whether a drop follows.
  if (!v.leave_source) v.leave_source = g_idle_add(leave_later, &v);
}

void finish_drop(WebViewImpl& v, PhysicalPosition position) {
  // The drag state is reset before listeners are called, so the next motion starts a new drag with
  // Enter. The explicit clear is needed because a moved-from vector has unspecified contents.
  v.dropping = false;
  v.dragging = false;
  auto dropped = std::move(v.drag_paths);
  v.drag_paths.clear();
  report_drag(v, DragDrop{DragDropKind::Drop, std::move(dropped), position});
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  // The leave that came just ahead belongs to this drop. Removing its idle callback keeps a Leave
  // from being reported after the Drop.
  if (v.leave_source) {
    g_source_remove(v.leave_source);
    v.leave_source = 0;
  }
  // The engine asked for the data while the drag moved and does not ask again for the drop:
  // what it got then is what was dropped. Otherwise the data's arrival completes the drop.
  if (!v.drag_paths.empty()) {
    finish_drop(v, drag_position(v, x, y));
  } else {
    v.dropping = true;
  }
  return FALSE;  // the page sees the drop as well
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint, guint,
                  gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  auto paths = paths_of(selection);
  // Data arrives while the drag is moving, when it is just remembered, or after the drop, when it
  // also completes it. An empty selection does not wipe out paths received earlier; with none at
  // all, Drop is reported with an empty list.
  if (!paths.empty()) v.drag_paths = paths;
  if (v.dropping) finish_drop(v, drag_position(v, x, y));
}

std::string request_uri(WebKitNavigationAction* action) {
  if (!action) return {};
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Reached from both on_decide_policy and on_create. ask_navigation's answer is not used, since the
// window is refused either way. A child's hook is told in addition and receives the gesture
// number, if the engine says the user caused the request.
void new_window_request(WebViewImpl& v, WebKitNavigationAction* action) {
  NewWindowRequest request{request_uri(action), std::nullopt};
  if (action && webkit_navigation_action_is_user_gesture(action)) request.gesture = v.input_serial;
  v.app->ask_navigation(v, Navigation{request.url, true});
  if (v.child && v.config.on_new_window && !v.app->shutting_down) v.config.on_new_window(request);
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer data) {
  // Each press, release, key or touch event moves the number on, so requests with equal numbers
  // come from one input: if a click made it 7, two windows asked for while that click is handled
  // both carry 7.
  ++static_cast<WebViewImpl*>(data)->input_serial;
  return FALSE;  // the page gets the input as well
}

// Whether a key is one of the toolkit's paste keys for a text field (its key theme's included),
// found as the engine finds it: by the bindings of a text view of our own, which is never shown.
bool is_paste_key(GdkEventKey* event) {
  // Set by the handler below during gtk_bindings_activate_event, which runs handlers before it
  // returns. It is therefore cleared just before that call and read just after it.
  static bool pasted = false;
  // Built on the first call and kept for the rest of the process; sinking the floating reference
  // makes it ours, as the widget never gets a parent.
  static GtkWidget* const translator = [] {
    GtkWidget* view = gtk_text_view_new();
    g_object_ref_sink(view);
    // Stopping the emission keeps the text view's default handler from reading the clipboard. The
    // signal is wanted as a sign that the key means paste, not for its effect.
    g_signal_connect(view, "paste-clipboard", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       pasted = true;
                       g_signal_stop_emission_by_name(widget, "paste-clipboard");
                     }),
                     nullptr);
    // Its other bindings act on its own empty text, except these, which would show something.
    g_signal_connect(view, "insert-emoji", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       g_signal_stop_emission_by_name(widget, "insert-emoji");
                     }),
                     nullptr);
    g_signal_connect(view, "popup-menu", G_CALLBACK(+[](GtkWidget* widget, gpointer) -> gboolean {
                       g_signal_stop_emission_by_name(widget, "popup-menu");
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "show-help", G_CALLBACK(+[](GtkWidget* widget, GtkWidgetHelpType, gpointer) -> gboolean {
                       g_signal_stop_emission_by_name(widget, "show-help");
                       return TRUE;
                     }),
                     nullptr);
    return view;
  }();
  pasted = false;
  gtk_bindings_activate_event(G_OBJECT(translator), event);
  if (pasted) return true;
  // The engine's own binding for a paste of plain text.
  const auto mods = event->state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK);
  // Other modifier bits, such as Num Lock, were masked out above, but Alt was not:
  // Ctrl+Alt+Shift+V is not a paste key.
  return event->keyval == GDK_KEY_V && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
}

gboolean on_paste_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  // TRUE ends the handling of the key, so the engine does not paste by itself as well.
  return v.app->take_paste_key(v, event) ? TRUE : FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    std::string uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(nav));
    // The application is asked first; a child's own hook is asked when the application agreed, and
    // may still refuse. Returning TRUE below tells the engine that the decision has been made
    // here.
    bool allow = v.app->ask_navigation(v, Navigation{uri, false});
    if (allow && v.child && v.config.on_navigation) allow = v.config.on_navigation(uri);
    if (allow) {
      // The engine does not say which frame navigates; a frame's own is struck off again when
      // its answer comes.
      v.navigating_to = uri;
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    // The program is told of the request, then the engine is told to drop it.
    new_window_request(v, webkit_navigation_policy_decision_get_navigation_action(nav));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // An answer for something other than the main page shows that the remembered address was a
    // frame's. It is forgotten, so that the next load to start is not reported under it.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(answer)) {
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(answer);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri && v.navigating_to == uri) v.navigating_to.clear();
    }
  }
  // The engine applies its own default to responses and to any type not handled above.
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  new_window_request(v, action);
  return nullptr;  // no window is ever opened by a page
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  const char* current = webkit_web_view_get_uri(view);
  std::string uri = current ? current : "";
  // Recorded ahead of the filter on the next line, because a commit is not reported as a page load
  // but a later start compares against this address.
  if (event == WEBKIT_LOAD_COMMITTED) v.committed = uri;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_STARTED) {
    // A load asked for through the engine's interface is named at once; one the page started
    // (a link, its history, a navigation that becomes a download) still bears the page being
    // left, and is named by the navigation that was let through.
    if (uri == v.committed && !v.navigating_to.empty()) uri = v.navigating_to;
    // Used up by this start, whether it gave the name or not, so that a later load cannot be
    // reported under an old address.
    v.navigating_to.clear();
  }
  PageLoad load{event == WEBKIT_LOAD_STARTED ? PageLoadKind::Started : PageLoadKind::Finished, std::move(uri)};
  v.app->report_page_load(v, load);
}

// Connected for child views. A page without a title is reported as an empty string.
void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& v = *static_cast<WebViewImpl*>(data);
  if (v.app->shutting_down || !v.config.on_title) return;
  const char* title = webkit_web_view_get_title(view);
  v.config.on_title(title ? title : "");
}

void on_webview_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<WebViewImpl*>(data);
  // Frees `v`, so nothing may use it after this call.
  v->app->forget_webview(v);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowImpl*>(data);
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  w.app->report_window_event(w, event);
  // TRUE stops the closing. FALSE lets GTK go on and destroy the window, which then arrives at
  // on_window_destroy.
  return event.close_prevented() ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  WindowEvent event(WindowEvent::Kind::Destroyed);
  // Reported while the record still exists, so that listeners can be reached and can look the
  // window up by its label; forget_window then frees it.
  w->app->report_window_event(*w, event);
  w->app->forget_window(w);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowImpl*>(data);
  // Compares with the last known state, so repeated focus events from the toolkit give one Focused
  // event per change. on_focus_out mirrors this.
  if (!w.focused) {
    w.focused = true;
    WindowEvent event(WindowEvent::Kind::Focused);
    event.focused = true;
    w.app->report_window_event(w, event);
  }
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowImpl*>(data);
  if (w.focused) {
    w.focused = false;
    WindowEvent event(WindowEvent::Kind::Focused);
    event.focused = false;
    w.app->report_window_event(w, event);
  }
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowImpl*>(data);
  // The toolkit sends this event for moves and resizes alike. The position is worked out again and
  // a Moved event goes out when it differs from the last one.
  GdkRectangle outer = outer_logical(w);
  int scale = scale_of(GTK_WIDGET(w.window));
  PhysicalPosition pos{to_physical(outer.x, scale), to_physical(outer.y, scale)};
  if (!(pos == w.last_position)) {
    w.last_position = pos;
    WindowEvent event(WindowEvent::Kind::Moved);
    event.position = pos;
    w.app->report_window_event(w, event);
  }
  return FALSE;
}

// Sizes are taken from the overlay's allocation rather than the window's, because the overlay is
// the area the web views fill. An allocation of 800 by 600 at scale 2 is reported as 1600 by 1200,
// and layouts that change nothing are not reported.
void on_overlay_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto& w = *static_cast<WindowImpl*>(data);
  int scale = scale_of(GTK_WIDGET(w.window));
  PhysicalSize size{to_physical_size(allocation->width, scale), to_physical_size(allocation->height, scale)};
  if (!(size == w.last_size)) {
    w.last_size = size;
    WindowEvent event(WindowEvent::Kind::Resized);
    event.size = size;
    w.app->report_window_event(w, event);
  }
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& w = *static_cast<WindowImpl*>(data);
  // Kept here because GTK 3 offers no call that asks a window whether it is fullscreen;
  // Window::is_fullscreen reads this flag.
  w.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  w.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto& w = *static_cast<WindowImpl*>(data);
  int scale = scale_of(GTK_WIDGET(w.window));
  // The property may be notified without a new value; create_window stores the starting scale for
  // this comparison.
  if (scale == w.last_scale) return;
  w.last_scale = scale;
  WindowEvent event(WindowEvent::Kind::ScaleFactorChanged);
  event.scale_factor = scale;
  w.app->report_window_event(w, event);
}

gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto& w = *static_cast<WindowImpl*>(data);
  if (!WEBKIT_IS_WEB_VIEW(widget)) return FALSE;
  auto it = w.app->by_widget.find(WEBKIT_WEB_VIEW(widget));
  // FALSE leaves the placing to the overlay itself; child views alone have bounds of their own.
  if (it == w.app->by_widget.end() || !it->second->child) return FALSE;
  const LogicalRect& b = it->second->config.bounds;
  allocation->x = static_cast<int>(std::lround(b.x));
  allocation->y = static_cast<int>(std::lround(b.y));
  // Bounds are rounded to whole units, 10.5 to 11, and a width or height of 0 becomes 1, so that
  // the view always gets a real area.
  allocation->width = std::max(1, static_cast<int>(std::lround(b.width)));
  allocation->height = std::max(1, static_cast<int>(std::lround(b.height)));
  return TRUE;
}

// ----- requests and queries through handles ---------------------------------------------------

template <typename F>
Status window_request(App* app, const std::string& label, F fn, bool always_post = false) {
  // On the main thread the request runs at once and a missing window is an error. From elsewhere
  // it is posted, and success means no more than queued: a window gone by the time it runs is
  // passed over. `always_post` takes the queue on the main thread too, so that a request cannot
  // free the window's record while a handler is still using it.
  App::Impl* im = &app->impl();
  if (!always_post && im->queue->on_main_thread()) {
    WindowImpl* w = im->find_window(label);
    if (!w) return std::unexpected(kNoWindow);
    fn(*w);
    return {};
  }
  // The label travels by value and is looked up when the closure runs, since the window may close
  // in between.
  bool posted = im->queue->post([im, label, fn]() mutable {
    if (WindowImpl* w = im->find_window(label)) fn(*w);
  });
  if (!posted) return std::unexpected(kLoopEnded);
  return {};
}

// `fn` on the main thread with the record `find` gives for `label`; `missing` when there is none.
template <typename T, typename Find, typename F>
std::expected<T, std::string> query(App* app, const std::string& label, Find find, const std::string& missing, F fn) {
  App::Impl* im = &app->impl();
  // Everything is captured by value, so the closure depends on nothing in this stack frame should
  // the wait end before it runs.
  auto r = im->queue->call(
      [im, label, find, missing, fn]() -> std::expected<T, std::string> {
        auto* record = find(*im, label);
        if (!record) return std::unexpected(missing);
        return fn(*record);
      },
      kQueryLimit);
  // Two layers of result: the outer one is empty when no answer came, while the inner one carries
  // the value or the missing-record error.
  if (!r) return std::unexpected(kNoAnswer);
  return std::move(*r);
}

template <typename T, typename F>
std::expected<T, std::string> window_query(App* app, const std::string& label, F fn) {
  return query<T>(app, label, [](App::Impl& im, const std::string& l) { return im.find_window(l); }, kNoWindow, fn);
}

template <typename T, typename F>
std::expected<T, std::string> webview_query(App* app, const std::string& label, F fn) {
  return query<T>(app, label, [](App::Impl& im, const std::string& l) { return im.find_webview(l); }, kNoWebView, fn);
}

template <typename F>
Status webview_request(App* app, const std::string& label, F fn) {
  // Differs from window_request in that `fn` has a Status of its own. On the main thread the
  // caller receives it; from another thread it is dropped, so a refusal such as that of child_only
  // is not seen there.
  App::Impl* im = &app->impl();
  if (im->queue->on_main_thread()) {
    WebViewImpl* v = im->find_webview(label);
    if (!v) return std::unexpected(kNoWebView);
    return fn(*v);
  }
  bool posted = im->queue->post([im, label, fn]() mutable {
    if (WebViewImpl* v = im->find_webview(label)) (void)fn(*v);
  });
  if (!posted) return std::unexpected(kLoopEnded);
  return {};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// App::Impl: creation and bookkeeping

WindowImpl* App::Impl::find_window(std::string_view label) const {
  // The map owns the record. The returned pointer is good until forget_window erases it, so code
  // that runs later keeps the label and asks again.
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WebViewImpl* App::Impl::find_webview(std::string_view label) const {
  auto it = webviews.find(label);
  return it == webviews.end() ? nullptr : it->second.get();
}

void App::Impl::add_script(WebViewImpl& view, const UserScript& script) {
  auto frames = script.frames == UserScript::Frames::AllFrames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                               : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  auto time = script.time == UserScript::Time::DocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                             : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
  WebKitUserScript* us =
      script.world.empty()
          ? webkit_user_script_new(script.source.c_str(), frames, time, nullptr, nullptr)
          : webkit_user_script_new_for_world(script.source.c_str(), frames, time, script.world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(view.ucm, us);
  // The content manager holds its own reference.
  webkit_user_script_unref(us);
}

// Builds the record, its content manager with scripts, and the widget. Handlers get the raw record
// pointer, which stays the same when the owning pointer moves into `webviews`; forget_webview
// disconnects them before freeing it. The caller puts the widget into a window and starts the
// first load.
WebViewImpl* App::Impl::make_webview(const std::string& label, const std::string& window_label, bool child) {
  auto rec = std::make_unique<WebViewImpl>();
  WebViewImpl* v = rec.get();
  v->app = this;
  v->label = label;
  v->window_label = window_label;
  v->child = child;
  v->ucm = webkit_user_content_manager_new();
  // The bridge exists in every frame of every page, web tabs included: a page that may not call
  // is refused by the access check, which sees the real caller.
  add_script(*v, UserScript{bridge_script, "", UserScript::Time::DocumentStart, UserScript::Frames::AllFrames});
  // Plugin scripts go to a window's main view, top frame, and not to child views or embedded
  // frames.
  if (!child) {
    for (const auto& plugin : plugins) {
      for (const auto& s : plugin.scripts) {
        add_script(*v, UserScript{s, "", UserScript::Time::DocumentStart, UserScript::Frames::TopFrame});
      }
    }
  }
  v->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", v->ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(v->view, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(v->view, "create", G_CALLBACK(on_create), v);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load_changed), v);
  g_signal_connect(v->view, "destroy", G_CALLBACK(on_webview_destroy), v);
  g_signal_connect(v->view, "script-dialog", G_CALLBACK(on_script_dialog), v);
  g_signal_connect(v->view, "print", G_CALLBACK(on_print), v);
  // Connected ahead of on_input: a paste key that is taken ends the emission there and so does not
  // move a child's input number on.
  if (parts.paste) g_signal_connect(v->view, "key-press-event", G_CALLBACK(on_paste_key), v);
  if (child) {
    g_signal_connect(v->view, "notify::title", G_CALLBACK(on_title), v);
    for (const char* signal : {"button-press-event", "button-release-event", "key-press-event", "key-release-event",
                               "touch-event"}) {
      g_signal_connect(v->view, signal, G_CALLBACK(on_input), v);
    }
  }

  by_widget[v->view] = v;
  webviews[label] = std::move(rec);
  return v;
}

// Runs from the widget's destroy signal. The idle callback is removed first, because it holds `v`
// and would otherwise fire after the record is freed.
void App::Impl::forget_webview(WebViewImpl* v) {
  if (v->leave_source) {
    g_source_remove(v->leave_source);
    v->leave_source = 0;
  }
  g_signal_handlers_disconnect_by_data(v->view, v);
  by_widget.erase(v->view);
  // The window may be forgotten already, in which case there are no links to clear.
  if (WindowImpl* w = find_window(v->window_label)) {
    if (w->webview == v) w->webview = nullptr;
    std::erase(w->children, v->label);
  }
  if (v->ucm) g_object_unref(v->ucm);
  v->ucm = nullptr;
  // Copied, since the label inside `v` is freed by the erase it is the key for and is also needed
  // before that.
  std::string label = v->label;
  events->forget(label);
  webviews.erase(label);  // frees v
  sync_info();
}

void App::Impl::forget_window(WindowImpl* w) {
  // The handlers on the window and on its overlay carry `w`, so both are disconnected before the
  // record goes.
  g_signal_handlers_disconnect_by_data(w->window, w);
  if (w->overlay) g_signal_handlers_disconnect_by_data(w->overlay, w);
  if (w->css) g_object_unref(w->css);
  w->css = nullptr;
  std::string label = w->label;
  std::erase(window_order, label);
  windows.erase(label);  // frees w
  sync_info();
}

void App::Impl::destroy_all_windows() {
  std::vector<GtkWidget*> all;
  // The widgets are collected first: destroying one leads to forget_window, which erases from the
  // map that would be iterated.
  for (auto& [label, w] : windows) all.push_back(GTK_WIDGET(w->window));
  for (GtkWidget* widget : all) gtk_widget_destroy(widget);
}

std::expected<WindowImpl*, std::string> App::Impl::create_window(const WindowConfig& config) {
  shell::assert_main_thread(*queue, "create_window");
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  // Windows and web views share one set of labels, because a window's main view is registered
  // under the window's label. The check comes before anything is created, so a refusal leaves
  // nothing behind.
  if (find_window(config.label) || find_webview(config.label)) {
    return std::unexpected("a window or webview labelled `" + config.label + "` already exists");
  }
  auto rec = std::make_unique<WindowImpl>();
  WindowImpl* w = rec.get();
  w->app = this;
  w->label = config.label;
  w->drag_drop = config.drag_drop_enabled;
  // When one side alone is given, the other gets a value that hardly limits: 1 for a minimum, and
  // 65535 for a maximum below.
  if (config.min_width || config.min_height) {
    w->min_size = LogicalSize{config.min_width.value_or(1), config.min_height.value_or(1)};
  }
  if (config.max_width || config.max_height) {
    w->max_size = LogicalSize{config.max_width.value_or(65535), config.max_height.value_or(65535)};
  }

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_title(w->window, config.title.c_str());

  double width = std::max(1.0, config.width);
  double height = std::max(1.0, config.height);
  if (config.prevent_overflow) {
    if (GdkMonitor* m = monitor_of(w->window)) {
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      int scale = std::max(1, gdk_monitor_get_scale_factor(m));
      // The work area is in logical units and the margin in physical ones, hence the division.
      // With an area 1920 wide, a margin of 40 and scale 2 the limit is 1920 - 20 = 1900, so a
      // requested 2500 becomes 1900.
      double max_w = std::max(0.0, area.width - double(config.prevent_overflow->width) / scale);
      double max_h = std::max(0.0, area.height - double(config.prevent_overflow->height) / scale);
      width = std::max(1.0, std::min(width, max_w));
      height = std::max(1.0, std::min(height, max_h));
    }
  }
  gtk_window_set_default_size(w->window, static_cast<int>(width), static_cast<int>(height));
  apply_geometry(*w);
  gtk_window_set_resizable(w->window, config.resizable);
  gtk_window_set_decorated(w->window, config.decorations);
  gtk_window_set_deletable(w->window, config.closable);
  gtk_window_set_accept_focus(w->window, config.focusable);
  gtk_window_set_focus_on_map(w->window, config.focus);
  gtk_window_set_keep_above(w->window, config.always_on_top);
  gtk_window_set_keep_below(w->window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w->window, config.skip_taskbar);
  if (config.visible_on_all_workspaces) gtk_window_stick(w->window);
  // A position counts when both coordinates are given; with just one, the choice falls to
  // `center`.
  if (config.x && config.y) {
    gtk_window_move(w->window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  } else if (config.center) {
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  }

  // The window paints its background before the page has painted anything.
  w->css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(w->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // See-through windows need a visual with an alpha channel, and it must be chosen before the
  // window is realized. Without one the window keeps its default visual.
  if (config.background_color && config.background_color->alpha < 255) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    GdkVisual* visual = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
    if (visual) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }

  GtkWidget* overlay = gtk_overlay_new();
  w->overlay = GTK_OVERLAY(overlay);
  gtk_container_add(GTK_CONTAINER(win), overlay);

  // The record enters the map before signals are connected, so handlers that look the window up by
  // label find it.
  windows[config.label] = std::move(rec);
  window_order.push_back(config.label);
  WebViewImpl* v = make_webview(config.label, config.label, false);
  w->webview = v;
  WebKitSettings* settings = webkit_web_view_get_settings(v->view);
  if (config.javascript_disabled) webkit_settings_set_enable_javascript(settings, FALSE);
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(v->view));
  apply_background(*w, config.background_color);

  // Without this choice the drag signals stay unconnected, and neither the window nor its main
  // view reports drags.
  if (w->drag_drop) {
    g_signal_connect(v->view, "drag-motion", G_CALLBACK(on_drag_motion), v);
    g_signal_connect(v->view, "drag-leave", G_CALLBACK(on_drag_leave), v);
    g_signal_connect(v->view, "drag-drop", G_CALLBACK(on_drag_drop), v);
    g_signal_connect(v->view, "drag-data-received", G_CALLBACK(on_drag_data), v);
  }
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale), w);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), w);
  g_signal_connect(overlay, "size-allocate", G_CALLBACK(on_overlay_allocate), w);
  w->last_scale = scale_of(win);

  if (config.maximized) gtk_window_maximize(w->window);
  if (config.fullscreen) gtk_window_fullscreen(w->window);
  gtk_widget_show(overlay);
  gtk_widget_show(GTK_WIDGET(v->view));
  if (config.visible) gtk_widget_show(win);
  sync_info();

  // Loading comes last, when scripts, settings and handlers are in place, so the first page
  // already has the bridge and its load events are reported. An App address goes through app_url;
  // any other kind is used as given.
  std::string url = config.url.kind == WindowUrl::Kind::App ? App::app_url(config.url.value) : config.url.value;
  webkit_web_view_load_uri(v->view, url.c_str());
  return w;
}

std::expected<WebViewImpl*, std::string> App::Impl::add_child(std::string_view window_label, ChildWebViewConfig config) {
  shell::assert_main_thread(*queue, "add_child_webview");
  WindowImpl* w = find_window(window_label);
  if (!w) return std::unexpected(kNoWindow);
  if (config.label.empty()) return std::unexpected(std::string("a webview needs a label"));
  if (find_window(config.label) || find_webview(config.label)) {
    return std::unexpected("a window or webview labelled `" + config.label + "` already exists");
  }
  WebViewImpl* v = make_webview(config.label, w->label, true);
  // The scripts are read before `config` is moved into the record two steps further on.
  for (const auto& s : config.scripts) add_script(*v, s);
  if (!config.markup_scripts) webkit_settings_set_enable_javascript_markup(webkit_web_view_get_settings(v->view), FALSE);
  // Must come before the view joins the overlay, because on_child_position takes the bounds from
  // this configuration.
  v->config = std::move(config);
  gtk_overlay_add_overlay(w->overlay, GTK_WIDGET(v->view));
  w->children.push_back(v->label);
  if (v->config.visible) gtk_widget_show(GTK_WIDGET(v->view));
  sync_info();
  webkit_web_view_load_uri(v->view, v->config.url.c_str());
  return v;
}

namespace {

// Hands the page a `paste` event holding `text`, at its focused element; answers whether the
// page let it go on. Runs in a world of its own, so that what the page changed of its globals
// does not change the event. A focused frame gets its text without the event.
std::string paste_event_script(const std::string& text) {
  // A JSON string also serves as a script string literal, so quotes and line breaks in the text
  // cannot end it early. Bytes that are not valid UTF-8 are replaced instead of making the dump
  // throw.
  const std::string literal = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  return "(() => {\n"
         "  const text = " + literal + ";\n"
         "  const target = document.activeElement;\n"
         "  if (!target || target.localName === 'iframe' || target.localName === 'frame') return true;\n"
         "  let data = null;\n"
         "  try {\n"
         "    data = new DataTransfer();\n"
         "    data.setData('text/plain', text);\n"
         "  } catch (e) {\n"
         "    data = null;\n"
         "  }\n"
         "  return target.dispatchEvent(\n"
         "      new ClipboardEvent('paste', {bubbles: true, cancelable: true, composed: true, clipboardData: data}));\n"
         "})()";
}

constexpr const char* kPasteWorld = "lunso-paste";

}  // namespace

bool App::Impl::take_paste_key(WebViewImpl& view, GdkEventKey* event) {
  if (!parts.paste || shutting_down || !is_paste_key(event)) return false;
  // Every paste key is taken, wherever the focus is: outside an editable part the engine's paste
  // still hands the page a paste event whose data it reads when the page asks, and its editor
  // state, which says whether the focus is in one, comes from the page a moment after the focus
  // moved.
  App* owner = app;
  // The hook may answer later and from another thread. The answer is posted to the main thread and
  // carries the label, because the view may have closed by then.
  parts.paste(*app, [owner, label = view.label](PasteChoice choice) {
    owner->post_main([owner, label, choice = std::move(choice)] { owner->m_impl->paste(label, choice); });
  });
  return true;
}

void App::Impl::paste(const std::string& label, const PasteChoice& choice) {
  WebViewImpl* v = find_webview(label);
  if (!v || shutting_down) return;
  if (choice.by == PasteBy::Engine) {
    // The owner has just answered every read this paste makes, within the bounds, in a child
    // that could be ended; the engine now reads the clipboard a second time, itself. That
    // second read is the price of knowing beforehand that it will not stall: the engine offers
    // no way to hand it the data or to bound its read.
    webkit_web_view_execute_editing_command(v->view, WEBKIT_EDITING_COMMAND_PASTE);
    return;
  }
  // A choice without text pastes nothing, and the key has been taken all the same.
  if (!choice.text) return;
  const std::string script = paste_event_script(*choice.text);
  webkit_web_view_evaluate_javascript(
      v->view, script.c_str(), static_cast<gssize>(script.size()), kPasteWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The text had to outlive this function, so a copy travelled as the callback's data; it is
        // freed here on each path.
        std::unique_ptr<std::string> text(static_cast<std::string*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A view whose page runs no script at all still gets the text.
        const bool go = error || !value || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
        if (error) g_error_free(error);
        if (value) g_object_unref(value);
        // Text goes in as an editing command, and not at all when the page cancelled the event.
        // Empty text is skipped.
        if (go && !text->empty()) {
          webkit_web_view_execute_editing_command_with_argument(WEBKIT_WEB_VIEW(source), "InsertText", text->c_str());
        }
      },
      new std::string(*choice.text));
}

void App::Impl::on_theme_changed() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  std::transform(theme.begin(), theme.end(), theme.begin(), [](unsigned char c) { return std::tolower(c); });
  // Dark when the desktop prefers it or when the theme's name says so: "Adwaita-dark" is lowered
  // to "adwaita-dark" and matches the first ending.
  bool is_dark = dark || theme.ends_with("-dark") || theme.ends_with(":dark");
  // Goes over a copy of the order and looks each window up again, since a listener may open or
  // close windows.
  for (const auto& label : std::vector<std::string>(window_order)) {
    if (WindowImpl* w = find_window(label)) {
      WindowEvent event(WindowEvent::Kind::ThemeChanged);
      event.theme = is_dark ? Theme::Dark : Theme::Light;
      report_window_event(*w, event);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Window handle

Status Window::show() const {
  return window_request(m_app, m_label, [](WindowImpl& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Status Window::hide() const {
  return window_request(m_app, m_label, [](WindowImpl& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

Status Window::set_focus() const {
  return window_request(m_app, m_label, [](WindowImpl& w) { gtk_window_present(w.window); });
}

Status Window::unminimize() const {
  return window_request(m_app, m_label, [](WindowImpl& w) { gtk_window_deiconify(w.window); });
}

// Posted even from the main thread: a listener may ask for this while its own window's event is
// being reported, and destroying at once would free the record in use.
Status Window::destroy() const {
  return window_request(
      m_app, m_label, [](WindowImpl& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); }, true);
}

Status Window::set_inner_size(PhysicalSize size) const {
  return window_request(m_app, m_label, [size](WindowImpl& w) {
    int scale = scale_of(GTK_WIDGET(w.window));
    // GTK takes logical units. The division drops the remainder, so 1001 at scale 2 asks for 500,
    // and the result is at least 1.
    gtk_window_resize(w.window, std::max<int>(1, static_cast<int>(size.width / scale)),
                      std::max<int>(1, static_cast<int>(size.height / scale)));
  });
}

Status Window::set_outer_position(PhysicalPosition position) const {
  return window_request(m_app, m_label, [position](WindowImpl& w) {
    int scale = scale_of(GTK_WIDGET(w.window));
    // Signed division rounds towards zero: -301 at scale 2 gives -150.
    gtk_window_move(w.window, position.x / scale, position.y / scale);
  });
}

Status Window::center() const { return window_request(m_app, m_label, [](WindowImpl& w) { center_window(w); }); }

Status Window::set_icon(Icon icon) const {
  // The expected size is four bytes per pixel, so 32 by 32 needs 4096. The product is computed as
  // `size_t`, because it may not fit 32 bits. An icon with no pixels is refused as well.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return std::unexpected(std::string("the icon's pixels do not match its size"));
  }
  // Shared, so that copying the closure into the queue does not copy the pixels.
  auto shared = std::make_shared<Icon>(std::move(icon));
  return window_request(m_app, m_label, [shared](WindowImpl& w) {
    // Copies the pixels, so the icon does not depend on `shared` afterwards. The row length given
    // below is width * 4, as the rows have no padding.
    GBytes* bytes = g_bytes_new(shared->rgba.data(), shared->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(shared->width),
                                                  static_cast<int>(shared->height), static_cast<int>(shared->width * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) return;
    gtk_window_set_icon(w.window, pixbuf);
    g_object_unref(pixbuf);
  });
}

Status Window::set_background_color(std::optional<Rgba> color) const {
  return window_request(m_app, m_label, [color](WindowImpl& w) { apply_background(w, color); });
}

Status Window::set_fullscreen(bool on) const {
  return window_request(m_app, m_label, [on](WindowImpl& w) {
    if (on) {
      gtk_window_fullscreen(w.window);
    } else {
      gtk_window_unfullscreen(w.window);
    }
  });
}

Status Window::set_min_size(std::optional<LogicalSize> size) const {
  return window_request(m_app, m_label, [size](WindowImpl& w) {
    // Stored before the hints are rebuilt, so the maximum set earlier stays in force. No value
    // lifts the minimum.
    w.min_size = size;
    apply_geometry(w);
  });
}

Status Window::set_title(std::string title) const {
  return window_request(m_app, m_label, [title](WindowImpl& w) { gtk_window_set_title(w.window, title.c_str()); });
}

std::expected<bool, std::string> Window::is_maximized() const {
  return window_query<bool>(m_app, m_label, [](WindowImpl& w) { return bool(gtk_window_is_maximized(w.window)); });
}

std::expected<bool, std::string> Window::is_fullscreen() const {
  // Tells what the window manager last reported, so just after set_fullscreen it may still be the
  // old state.
  return window_query<bool>(m_app, m_label, [](WindowImpl& w) { return w.fullscreen; });
}

std::expected<bool, std::string> Window::is_focused() const {
  return window_query<bool>(m_app, m_label, [](WindowImpl& w) { return bool(gtk_window_is_active(w.window)); });
}

std::expected<bool, std::string> Window::is_visible() const {
  return window_query<bool>(m_app, m_label,
                            [](WindowImpl& w) { return bool(gtk_widget_get_visible(GTK_WIDGET(w.window))); });
}

std::expected<PhysicalPosition, std::string> Window::outer_position() const {
  return window_query<PhysicalPosition>(m_app, m_label, [](WindowImpl& w) {
    // Returns the corner of the frame, not of the page. This is the same calculation as in
    // on_configure, so the answer agrees with the Moved events.
    GdkRectangle r = outer_logical(w);
    int scale = scale_of(GTK_WIDGET(w.window));
    return PhysicalPosition{to_physical(r.x, scale), to_physical(r.y, scale)};
  });
}

std::expected<PhysicalSize, std::string> Window::inner_size() const {
  return window_query<PhysicalSize>(m_app, m_label, [](WindowImpl& w) {
    // Also valid before the first layout, when inner_logical falls back to the window's own size.
    auto [width, height] = inner_logical(w);
    int scale = scale_of(GTK_WIDGET(w.window));
    return PhysicalSize{to_physical_size(width, scale), to_physical_size(height, scale)};
  });
}

std::expected<PhysicalSize, std::string> Window::outer_size() const {
  return window_query<PhysicalSize>(m_app, m_label, [](WindowImpl& w) {
    GdkRectangle r = outer_logical(w);
    int scale = scale_of(GTK_WIDGET(w.window));
    return PhysicalSize{to_physical_size(r.width, scale), to_physical_size(r.height, scale)};
  });
}

std::expected<double, std::string> Window::scale_factor() const {
  return window_query<double>(m_app, m_label, [](WindowImpl& w) { return double(scale_of(GTK_WIDGET(w.window))); });
}

std::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
  return window_query<std::optional<Monitor>>(m_app, m_label, [](WindowImpl& w) -> std::optional<Monitor> {
    GdkMonitor* m = monitor_of(w.window);
    if (!m) return std::nullopt;
    // The monitor's own scale is used, not the window's. Its geometry is logical, so a width of
    // 1920 at scale 2 is given as 3840.
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle geometry, area;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &area);
    Monitor out;
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    out.position = {to_physical(geometry.x, scale), to_physical(geometry.y, scale)};
    out.size = {to_physical_size(geometry.width, scale), to_physical_size(geometry.height, scale)};
    out.work_area_position = {to_physical(area.x, scale), to_physical(area.y, scale)};
    out.work_area_size = {to_physical_size(area.width, scale), to_physical_size(area.height, scale)};
    out.scale_factor = scale;
    return out;
  });
}

std::expected<std::string, std::string> Window::title() const {
  return window_query<std::string>(m_app, m_label, [](WindowImpl& w) {
    const char* t = gtk_window_get_title(w.window);
    return std::string(t ? t : "");
  });
}

// Built from the label without a lookup. If the window has gone, the handle still comes back and
// its requests find no web view.
WebView Window::webview() const { return WebView(m_app, m_label, m_label, false); }

void Window::on_event(std::function<void(const WindowEvent&)> listener) const {
  (void)window_request(m_app, m_label, [listener](WindowImpl& w) { w.listeners.push_back(listener); });
}

GtkWindow* Window::gtk_window() const {
  // The pointer is not owned by the caller and ends with the window, so it should be fetched anew
  // rather than kept.
  m_app->assert_main_thread("Window::gtk_window");
  WindowImpl* w = m_app->impl().find_window(m_label);
  return w ? w->window : nullptr;
}

// ---------------------------------------------------------------------------------------------
// WebView handle

namespace {

// A main view fills its window and goes with it, so show, hide, set_bounds and close refuse it
// through this check.
Status child_only(const WebViewImpl& v) {
  if (!v.child) return std::unexpected(std::string("only a child webview can be placed or closed"));
  return {};
}

} // namespace

Status WebView::show() const {
  return webview_request(m_app, m_label, [](WebViewImpl& v) -> Status {
    if (auto r = child_only(v); !r) return r;
    // Kept in the configuration along with the widget's own state, so the record says whether the
    // view is meant to be shown.
    v.config.visible = true;
    gtk_widget_show(GTK_WIDGET(v.view));
    return {};
  });
}

Status WebView::hide() const {
  return webview_request(m_app, m_label, [](WebViewImpl& v) -> Status {
    if (auto r = child_only(v); !r) return r;
    v.config.visible = false;
    gtk_widget_hide(GTK_WIDGET(v.view));
    return {};
  });
}

Status WebView::set_bounds(LogicalRect bounds) const {
  return webview_request(m_app, m_label, [bounds](WebViewImpl& v) -> Status {
    if (auto r = child_only(v); !r) return r;
    v.config.bounds = bounds;
    // Storing the bounds moves nothing by itself. The resize makes the overlay ask
    // on_child_position again, and that reads the new bounds.
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(v.view))) gtk_widget_queue_resize(parent);
    return {};
  });
}

Status WebView::navigate(std::string url) const {
  return webview_request(m_app, m_label, [url](WebViewImpl& v) -> Status {
    webkit_web_view_load_uri(v.view, url.c_str());
    return {};
  });
}

Status WebView::go_back() const {
  return webview_request(m_app, m_label, [](WebViewImpl& v) -> Status {
    webkit_web_view_go_back(v.view);
    return {};
  });
}

Status WebView::go_forward() const {
  return webview_request(m_app, m_label, [](WebViewImpl& v) -> Status {
    webkit_web_view_go_forward(v.view);
    return {};
  });
}

Status WebView::reload() const {
  return webview_request(m_app, m_label, [](WebViewImpl& v) -> Status {
    webkit_web_view_reload(v.view);
    return {};
  });
}

Status WebView::close() const {
  return webview_request(m_app, m_label, [](WebViewImpl& v) -> Status {
    if (auto r = child_only(v); !r) return r;
    gtk_widget_destroy(GTK_WIDGET(v.view));  // the destroy handler forgets the record
    return {};
  });
}

// Open to main views too. It changes the view's own background and leaves the window's style sheet
// alone.
Status WebView::set_background_color(Rgba color) const {
  return webview_request(m_app, m_label, [color](WebViewImpl& v) -> Status {
    GdkRGBA c = gdk_color(color);
    webkit_web_view_set_background_color(v.view, &c);
    return {};
  });
}

Status WebView::add_user_script(UserScript script, std::chrono::milliseconds limit) const {
  App::Impl* im = &m_app->impl();
  // Waits for the main thread, unlike the other requests here, so a caller that gets success knows
  // that the script is in place before it goes on.
  auto r = im->queue->call(
      [im, label = m_label, script]() -> Status {
        WebViewImpl* v = im->find_webview(label);
        if (!v) return std::unexpected(kNoWebView);
        im->add_script(*v, script);
        return {};
      },
      limit);
  if (!r) return std::unexpected(kNoAnswer);
  return *r;
}

void WebView::evaluate_async(std::string script, EvalOptions options, std::function<void(EvalOutcome)> done) const {
  App::Impl* im = &m_app->impl();
  // Leads to `done` by one of four ways: a missing view, an open dialog, the engine through
  // eval_finished, or a dialog that opens meanwhile through fail_evaluations. On the main thread
  // `done` may run before this method returns.
  auto work = [im, label = m_label, script = std::move(script), options, done]() {
    WebViewImpl* v = im->find_webview(label);
    if (!v) {
      done(std::unexpected(kNoWebView));
      return;
    }
    // A page held by a dialog would run the script only once the user has closed it.
    if (!v->dialogs.empty()) {
      done(std::unexpected(std::string(kDialogOpen)));
      return;
    }
    auto call = std::make_shared<EvalCall>(EvalCall{options.kind, done});
    // Finished evaluations leave expired entries behind; clearing them with each new one keeps the
    // list from growing over the life of the view.
    std::erase_if(v->evaluations, [](const std::weak_ptr<EvalCall>& e) { return e.expired(); });
    v->evaluations.push_back(call);
    // The engine carries one plain pointer, so the shared pointer itself goes on the heap;
    // eval_finished takes it back and frees it.
    auto* held = new std::shared_ptr<EvalCall>(std::move(call));
    const char* world = options.world.empty() ? nullptr : options.world.c_str();
    if (options.kind == EvalOptions::Kind::Expression) {
      webkit_web_view_evaluate_javascript(v->view, script.c_str(), static_cast<gssize>(script.size()), world, nullptr,
                                          nullptr, eval_finished, held);
    } else {
      webkit_web_view_call_async_javascript_function(v->view, script.c_str(), static_cast<gssize>(script.size()),
                                                     nullptr, world, nullptr, nullptr, eval_finished, held);
    }
  };
  // `work` holds its own copy of `done`, so the original is still usable below when the queue
  // refuses the post.
  if (im->queue->on_main_thread()) {
    work();
  } else if (!im->queue->post(work)) {
    done(std::unexpected(kLoopEnded));
  }
}

namespace {

// The outcome read as JSON: nothing is null, text the string, JSON text parsed. Off the main
// thread: a large value takes long.
EvalResult read_eval(EvalOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  switch (outcome->kind) {
    case EvalValue::Kind::Nothing:
      break;
    case EvalValue::Kind::Text:
      return Json(std::move(outcome->text));
    case EvalValue::Kind::Json: {
      auto parsed = base::parse_strict(outcome->text, base::JsonParseOptions{false, 512});
      if (!parsed) return std::unexpected("the result is not JSON: " + parsed.error());
      return std::move(*parsed);
    }
  }
  return Json(nullptr);
}

} // namespace

EvalResult WebView::evaluate(std::string script, EvalOptions options, std::chrono::milliseconds limit) const {
  // Waiting here would block the very loop that has to run the script and deliver its result, so
  // the call could end in nothing but a timeout.
  if (m_app->on_main_thread()) {
    return std::unexpected(std::string("a script evaluation cannot be awaited on the main thread"));
  }
  auto [tx, rx] = base::OneShot<EvalOutcome>::make();
  // The callback is a std::function, which must be copyable; a sender held by shared pointer makes
  // it so.
  auto sender = std::make_shared<base::OneShot<EvalOutcome>::Sender>(std::move(tx));
  evaluate_async(std::move(script), std::move(options), [sender = std::move(sender)](EvalOutcome r) { sender->send(std::move(r)); });
  auto r = rx.wait_for(limit);
  if (!r) return std::unexpected(std::string("timeout"));
  // Parsing happens on the caller's thread, after the wait, so it does not count towards `limit`.
  return read_eval(std::move(*r));
}

std::expected<std::string, std::string> WebView::content_type() const {
  return webview_query<std::string>(m_app, m_label, [](WebViewImpl& v) {
    // Each step may be null before a page has loaded; the type is then an empty string.
    WebKitWebResource* page = webkit_web_view_get_main_resource(v.view);
    WebKitURIResponse* response = page ? webkit_web_resource_get_response(page) : nullptr;
    const char* type = response ? webkit_uri_response_get_mime_type(response) : nullptr;
    return std::string(type ? type : "");
  });
}

std::expected<std::string, std::string> WebView::url() const {
  return webview_query<std::string>(m_app, m_label, [](WebViewImpl& v) {
    const char* uri = webkit_web_view_get_uri(v.view);
    return std::string(uri ? uri : "");
  });
}

void WebView::on_drag_drop(std::function<void(const DragDrop&)> listener) const {
  (void)webview_request(m_app, m_label, [listener](WebViewImpl& v) -> Status {
    // Called from report_drag. If the window was created with drag and drop off, the drag signals
    // are not connected and the listener hears nothing.
    v.drag_listeners.push_back(listener);
    return {};
  });
}

WebKitWebView* WebView::widget() const {
  // As with Window::gtk_window, the widget is borrowed and lasts as long as the view; null means
  // no view bears the label.
  m_app->assert_main_thread("WebView::widget");
  WebViewImpl* v = m_app->impl().find_webview(m_label);
  return v ? v->view : nullptr;
}

} // namespace lunso::shell
