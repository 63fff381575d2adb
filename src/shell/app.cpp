/*
 * Builds the application, runs the GTK main loop and takes everything down again. The builder
 * collects parts, build() moves them into App::Impl, and run() queues on_ready, which creates the
 * windows, runs the setup step and then serves the calls held until that point; request_exit later
 * ends the loop. Work for the main thread goes through one queue, while lookups by label read a
 * copy of the window list guarded by a mutex. Events become scripts on the emitting thread, and an
 * event flow joins them and evaluates them in the windows' own web views.
 */
#include "shell/app.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "base/executable.h"
#include "base/json.h"
#include "base/random.h"
#include "base/start_timeline.h"
#include "shell/app_impl.h"
#include "shell/main_loop_queue.h"
#include "shell/process.h"

namespace lunso::shell {

namespace {

// Removing the source makes it run once; on_ready must not be repeated.
gboolean ready_callback(gpointer data) {
  static_cast<App::Impl*>(data)->on_ready();
  return G_SOURCE_REMOVE;
}

} // namespace

namespace {

// event_script writes this text and join_event_scripts cuts it off by its length, so both depend
// on the same constant. The guard makes a lone script do nothing in a page that lacks the object.
constexpr std::string_view kDispatchHead = "window.__lunso && window.__lunso._dispatch(";

} // namespace

// The payload is written into the script itself: an agent's long line is held once more, not twice.
std::string event_script(std::string_view event, const Json& payload) {
  std::string script(kDispatchHead);
  // The name goes through the JSON writer, so quotes in it are escaped. Event "a" with payload 1
  // ends in _dispatch("a",1).
  base::append_json(script, Json(std::string(event)));
  script += ',';
  base::append_json(script, payload);
  script += ')';
  return script;
}

// Several events in one function that looks the dispatcher up once: the page parses and runs a
// short call per event, not a lookup through the window per event.
std::string join_event_scripts(const std::vector<const std::string*>& scripts) {
  constexpr std::string_view head = "(function (d) {\n";
  // Without the object an empty function is passed, so the calls do nothing. The dispatcher is
  // called as a bare d(...), not as a member of window.__lunso, so it must not depend on its this
  // value.
  constexpr std::string_view tail = "})(window.__lunso ? window.__lunso._dispatch : function () {});";
  std::size_t size = head.size() + tail.size();
  // An upper bound, so one allocation is enough: four characters are added per script, but the
  // much longer head is left out of each.
  for (const std::string* s : scripts) size += s->size() + 3;
  std::string out;
  out.reserve(size);
  out += head;
  for (const std::string* s : scripts) {
    // A script with another beginning cannot be cut, so the whole batch is joined as statements
    // and the text gathered so far is dropped.
    if (!std::string_view(*s).starts_with(kDispatchHead)) return join_statements(scripts);
    out += "d(";
    out.append(*s, kDispatchHead.size());  // the arguments and the closing parenthesis
    out += ";\n";
  }
  out += tail;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder::Builder() : m_parts(std::make_unique<Parts>()) {}
// Destroying or replacing the held Parts needs its complete type, which is known here.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// The registry moves into the app together with the other parts, so what is put in here is what
// App::state() hands out after build().
StateRegistry& Builder::state() { return *m_parts->state; }

// The setters come in two kinds. Those that push keep every entry in the order of the calls, which
// is also the order in which plug-ins and hooks are later run; those that assign keep only the
// last value given.
Builder& Builder::plugin(Plugin plugin) {
  m_parts->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::window(WindowConfig config) {
  m_parts->windows.push_back(std::move(config));
  return *this;
}

Builder& Builder::assets(AssetSource source) {
  m_parts->assets = std::move(source);
  return *this;
}

Builder& Builder::web_data(WebDataConfig config) {
  m_parts->web_data = std::move(config);
  return *this;
}

Builder& Builder::access_check(AccessCheck check) {
  m_parts->access = std::move(check);
  return *this;
}

Builder& Builder::on_command(CommandHandler handler) {
  m_parts->command = std::move(handler);
  return *this;
}

// Any name is accepted here; build() refuses an empty or reserved one.
Builder& Builder::uri_scheme(std::string name, SchemeHandler handler, SchemeOrigin origin) {
  m_parts->schemes.push_back(SchemeEntry{std::move(name), std::move(handler), origin});
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  m_parts->page_load.push_back(std::move(hook));
  return *this;
}

Builder& Builder::on_navigation(NavigationHook hook) {
  m_parts->navigation.push_back(std::move(hook));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  m_parts->window_events.push_back(std::move(hook));
  return *this;
}

Builder& Builder::paste_source(PasteSource source) {
  m_parts->paste = std::move(source);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  m_parts->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_run_event(RunEventHook hook) {
  m_parts->run_events.push_back(std::move(hook));
  return *this;
}

Builder& Builder::runtime_options(RuntimeOptions options) {
  m_parts->runtime = std::move(options);
  return *this;
}

// The calling thread becomes the main thread. When a step after the App is made fails, returning
// destroys the half-built App, which is why its destructor tests for members that do not exist
// yet.
std::expected<std::unique_ptr<App>, std::string> Builder::build() {
  for (const auto& s : m_parts->schemes) {
    // Checked before anything is moved, so this refusal leaves the builder's parts as they were.
    if (s.name.empty() || s.name == kAssetScheme || s.name == kBridgeScheme) {
      return std::unexpected("the URI scheme name `" + s.name + "` is reserved or empty");
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  base::start_mark("shell: display open");

  std::unique_ptr<App> app(new App());
  App::Impl& im = *app->m_impl;
  im.app = app.get();
  im.parts = std::move(*m_parts);
  // Fresh parts take the place of the moved ones: state() and the setters dereference m_parts
  // without a test.
  m_parts = std::make_unique<Parts>();

  auto queue = main_loop_queue(nullptr);
  if (!queue) return std::unexpected("the main loop's wake-up: " + queue.error());
  im.queue = std::move(*queue);
  // Thread checks compare with the thread bound here, so this comes before any step that could ask
  // for the main thread.
  im.queue->bind_to_current_thread();

  // The event flow and the runtime must exist before a plug-in is initialised, because its init
  // gets the app, and emit() and spawn() use them without a null test.
  im.make_event_flow();
  im.runtime = std::make_unique<Runtime>(im.parts.runtime);
  im.assets = std::make_shared<const AssetSource>(im.parts.assets);
  im.call_key = base::random_token();
  im.bridge_script = bridge_script(im.call_key);
  // Read at start, so that a package update replacing the file does not change it.
  if (auto exe = base::current_executable()) im.executable = std::move(*exe);
  im.arguments = current_arguments();

  im.register_schemes();
  im.connect_downloads();
  base::start_mark("shell: web context made");

  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    // The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK cast
    // needs.
    auto cb = G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { static_cast<App::Impl*>(data)->on_theme_changed(); });
    // The settings object outlives the app. The ids are kept so that the destructor can disconnect
    // the handlers, which would otherwise be called with a dangling pointer.
    im.theme_handlers[0] = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", cb, &im);
    im.theme_handlers[1] = g_signal_connect(settings, "notify::gtk-theme-name", cb, &im);
  }

  for (auto& plugin : im.parts.plugins) {
    // A plug-in joins the list only after its own init succeeded, so the check for duplicate names
    // compares it with the earlier ones and never with itself.
    if (auto r = im.init_plugin(plugin); !r) {
      return std::unexpected("plugin `" + plugin.name + "` failed to initialise: " + r.error());
    }
    im.plugins.push_back(std::move(plugin));
  }
  im.parts.plugins.clear();
  return app;
}

// ---------------------------------------------------------------------------------------------
// App

App::App() : m_impl(std::make_unique<Impl>()) {}

// The order matters. The flag goes first and silences the hooks while things are taken apart;
// windows are destroyed before the web context they use, and the context is released last.
App::~App() {
  auto& im = *m_impl;
  im.shutting_down = true;
  im.held_calls.clear();  // their callers are refused while the web views still exist
  // These three are null when build() failed early.
  if (im.events) im.events->close();
  if (im.queue) im.queue->close();
  if (im.runtime) im.runtime->shutdown();
  im.destroy_all_windows();
  // Let the engine see the destroyed views before the context goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  GtkSettings* settings = gtk_settings_get_default();
  for (gulong& id : im.theme_handlers) {
    // An id of 0 means that the handler was never connected.
    if (id && settings) g_signal_handler_disconnect(settings, id);
    id = 0;
  }
  if (im.context) {
    // Someone else may still hold a reference to the context, so the handlers that carry this Impl
    // are removed before ours is dropped.
    g_signal_handlers_disconnect_by_data(im.context, &im);
    g_object_unref(im.context);
    im.context = nullptr;
  }
}

StateRegistry& App::state() { return *m_impl->parts.state; }

bool App::on_main_thread() const { return m_impl->queue->on_main_thread(); }

void App::post_main(std::function<void()> fn) { m_impl->queue->post(std::move(fn)); }

void App::spawn(std::function<void()> task) { m_impl->runtime->spawn(std::move(task)); }

void App::spawn_blocking(std::function<void()> job) { m_impl->runtime->spawn_blocking(std::move(job)); }

Runtime& App::runtime() { return *m_impl->runtime; }

MainQueue& App::main_queue() const { return *m_impl->queue; }

void App::assert_main_thread(const char* where) const { shell::assert_main_thread(*m_impl->queue, where); }

// Only posts the request. The decision falls in request_exit on the main thread, where a hook may
// still prevent the exit.
void App::exit(int status) {
  Impl* im = m_impl.get();
  im->queue->post([im, status] { im->request_exit(status, false); });
}

void App::restart() {
  Impl* im = m_impl.get();
  im->queue->post([im] { im->request_exit(0, true); });
}

// Default options name no target, so the event goes to the own web view of every window.
void App::emit(std::string_view event, const Json& payload) { emit_with(event, payload, EmitOptions{}); }

// The pointer is never read here; it travels with the event's options and keeps its object alive
// for as long as they exist.
void App::emit_holding(std::string_view event, const Json& payload, std::shared_ptr<const void> held) {
  EmitOptions options;
  options.held = std::move(held);
  emit_with(event, payload, std::move(options));
}

// A label that names no window, or a child web view, yields no target in make_event_flow, so the
// event reaches no page.
void App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  EmitOptions options;
  options.to = std::string(label);
  emit_with(event, payload, std::move(options));
}

// The script is made here, on the emitting thread: the main thread only joins scripts.
void App::emit_with(std::string_view event, const Json& payload, EmitOptions options) {
  m_impl->events->push(event_script(event, payload), std::move(options));
}

int App::run() {
  assert_main_thread("App::run");
  auto& im = *m_impl;
  // Queued before the loop starts so that on_ready runs inside it: its failure path calls
  // gtk_main_quit, which needs a running loop.
  g_idle_add_full(G_PRIORITY_HIGH, ready_callback, &im, nullptr);
  gtk_main();
  // No page runs a script any more: what waits is let go, and sources waiting for room go on.
  im.events->close();
  if (im.shutting_down) return im.exit_status;  // the setup step failed

  RunEvent exit_event(RunEvent::Kind::Exit, im.exit_status);
  // Delivered before the flag is set, because deliver_run_event does nothing once shutting_down is
  // true.
  im.deliver_run_event(exit_event);
  im.shutting_down = true;
  if (im.restart_requested && im.executable) {
    std::vector<std::string> argv = im.arguments;
    // A program expects at least its own name as the first argument, so the executable's path
    // fills in when none were recorded.
    if (argv.empty()) argv.push_back(*im.executable);
    // A new process that cannot be started is not reported: the exit goes on regardless.
    (void)spawn_detached(*im.executable, argv);
  }
  return im.exit_status;
}

void App::run_and_exit() {
  int status = run();
  // _exit runs no destructors and no exit handlers and does not flush stdio, so output still
  // buffered would be lost without this.
  std::fflush(nullptr);
  _exit(status);
}

// Reads the copy made by sync_info, not the live windows. The handle is made from the label, and
// the window may be gone by the time it is used.
std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lock(m_impl->info_mutex);
  for (const auto& w : m_impl->info) {
    if (w.label == label) return Window(const_cast<App*>(this), w.label);
  }
  return std::nullopt;
}

std::optional<WebView> App::webview(std::string_view label) const {
  std::lock_guard lock(m_impl->info_mutex);
  auto it = m_impl->webview_info.find(label);
  if (it == m_impl->webview_info.end()) return std::nullopt;
  // The stored pair holds the label of the window the view sits in and whether it is a child view.
  return WebView(const_cast<App*>(this), it->first, it->second.first, it->second.second);
}

// Returns a copy taken under the lock, so a caller can walk it while windows come and go.
std::vector<WindowInfo> App::windows() const {
  std::lock_guard lock(m_impl->info_mutex);
  return m_impl->info;
}

std::expected<Window, std::string> App::create_window(WindowConfig config) {
  Impl* im = m_impl.get();
  // The build may still run after the caller stopped waiting (a main loop busy for longer than
  // the limit). The caller has then answered with an error, so a window built that late is
  // destroyed again instead of staying hidden and unwired for the rest of the run.
  struct Outcome {
    // Guards both fields below, so one side always comes first: either the build stores its result
    // and the caller takes it, or the caller gives up and the build sees that.
    std::mutex mutex;
    bool abandoned = false;
    std::optional<std::expected<std::string, std::string>> result;
  };
  // Shared, because the work may run after this function has returned and its frame is gone.
  auto outcome = std::make_shared<Outcome>();
  App* app = this;
  auto work = [im, app, outcome, config = std::move(config)]() -> std::expected<std::string, std::string> {
    auto r = im->create_window(config);
    // Only the label is handed across, not a pointer to the window's data.
    std::expected<std::string, std::string> result =
        r ? std::expected<std::string, std::string>((*r)->label) : std::unexpected(r.error());
    std::lock_guard lock(outcome->mutex);
    if (outcome->abandoned) {
      if (result) (void)Window(app, *result).destroy();
      return result;
    }
    outcome->result = result;
    return result;
  };
  // The result has two layers: the outer one tells whether the main loop answered within the
  // limit, the inner one whether the window could be made.
  auto r = call_main(std::move(work), kQueryLimit);
  if (!r) {
    std::lock_guard lock(outcome->mutex);
    // The wait has run out, but the work may have finished before this lock was taken. Its result
    // is then used as if it had come in time; only without one is the window given up.
    if (!outcome->result) {
      outcome->abandoned = true;
      return std::unexpected(std::string("the main loop did not answer"));
    }
    r = *outcome->result;  // built just as the wait ran out
  }
  if (!*r) return std::unexpected(r->error());
  return Window(this, **r);
}

std::expected<WebView, std::string> App::add_child_webview(std::string_view window_label, ChildWebViewConfig config) {
  Impl* im = m_impl.get();
  // The closure is mutable so that the configuration can be moved out of it, which means it can do
  // its work only once.
  auto work = [im, window_label = std::string(window_label), config = std::move(config)]() mutable
      -> std::expected<std::string, std::string> {
    auto r = im->add_child(window_label, std::move(config));
    if (!r) return std::unexpected(r.error());
    return (*r)->label;
  };
  auto r = call_main(std::move(work), kQueryLimit);
  if (!r) return std::unexpected(std::string("the main loop did not answer"));
  if (!*r) return std::unexpected(r->error());
  return WebView(this, **r, std::string(window_label), true);
}

std::optional<WebView> App::webview_of(WebKitWebView* view) const {
  // The widget map has no lock and belongs to the main thread, hence the check. A widget that is
  // not in it gives an empty result.
  assert_main_thread("App::webview_of");
  auto it = m_impl->by_widget.find(view);
  if (it == m_impl->by_widget.end()) return std::nullopt;
  const WebViewImpl& v = *it->second;
  return WebView(const_cast<App*>(this), v.label, v.window_label, v.child);
}

// The pointer is borrowed: the app keeps its reference and drops it in the destructor, so a caller
// that needs the context for longer must take its own.
WebKitWebContext* App::web_context() const {
  assert_main_thread("App::web_context");
  return m_impl->context;
}

// Does on the main thread what build() does for each plug-in: init first, then the list. A plug-in
// added after the Ready event was delivered is not told of it later.
Status App::add_plugin(Plugin plugin) {
  Impl* im = m_impl.get();
  auto work = [im, plugin = std::move(plugin)]() mutable -> Status {
    if (auto r = im->init_plugin(plugin); !r) return std::unexpected(r.error());
    im->plugins.push_back(std::move(plugin));
    return {};
  };
  auto r = call_main(std::move(work), kQueryLimit);
  if (!r) return std::unexpected(std::string("the main loop did not answer"));
  return *r;
}

std::string App::app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Leading slashes are gone by now, so "a", "/a" and "//a" all give the origin followed by "/a",
  // and an empty path gives the origin with a single slash.
  std::string url(kAssetOrigin);
  url += '/';
  url += path;
  return url;
}

// ---------------------------------------------------------------------------------------------
// App::Impl: run events, hooks, plug-ins

void App::Impl::sync_info() {
  // Must run after each change to the windows or web views, or lookups by label give stale
  // answers. The new lists are built before the lock is taken, so readers on other threads wait
  // only for the two moves.
  std::vector<WindowInfo> next;
  std::map<std::string, std::pair<std::string, bool>, std::less<>> views;
  for (const auto& label : window_order) {
    WindowImpl* w = find_window(label);
    if (!w) continue;
    WindowInfo info{label, {}};
    // The window's own web view comes first in the list, its children after it.
    if (w->webview) info.webviews.push_back(w->webview->label);
    for (const auto& c : w->children) info.webviews.push_back(c);
    next.push_back(std::move(info));
  }
  for (const auto& [label, v] : webviews) views.emplace(label, std::make_pair(v->window_label, v->child));
  std::lock_guard lock(info_mutex);
  info = std::move(next);
  webview_info = std::move(views);
}

void App::Impl::on_ready() {
  // Setting shutting_down here is what tells run() that the start failed: it then returns status
  // 101 without delivering an Exit event.
  auto fail = [this](const std::string& text) {
    std::fprintf(stderr, "Failed to setup app: %s\n", text.c_str());
    std::fflush(stderr);
    exit_status = 101;
    shutting_down = true;
    gtk_main_quit();
  };
  base::start_mark("main loop running");
  for (const auto& config : parts.windows) {
    if (!config.create) continue;
    if (auto r = create_window(config); !r) return fail(r.error());
  }
  base::start_mark("windows created");
  if (parts.setup) {
    if (auto r = parts.setup(*app); !r) return fail("error encountered during setup hook: " + r.error());
  }
  base::start_mark("setup step done");
  RunEvent event(RunEvent::Kind::Ready);
  deliver_run_event(event);
  // Set only after the setup step and the Ready hooks are done, so calls held until now find what
  // those have put in place.
  ready = true;
  serve_held_calls();
}

// The first accepted request fixes the status. After an exit with 0, a restart request with
// another status changes only the restart flag: the program still ends with 0 and is started
// again.
void App::Impl::request_exit(int status, bool restart) {
  if (exit_requested) {
    // An exit is under way: a restart asked meanwhile still applies.
    restart_requested = restart_requested || restart;
    return;
  }
  RunEvent event(RunEvent::Kind::ExitRequested, status);
  deliver_run_event(event);
  // A prevented exit leaves nothing behind: exit_requested stays false, so the next request asks
  // the hooks again.
  if (event.exit_prevented()) return;
  exit_requested = true;
  restart_requested = restart;
  exit_status = status;
  // The level is 0 when no loop is running, and there is then nothing to quit.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void App::Impl::deliver_run_event(RunEvent& event) {
  if (shutting_down) return;
  // By index, with a copy of each hook: a plug-in may add another one while it is told.
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    auto on_run_event = plugins[i].on_run_event;
    if (on_run_event) on_run_event(*app, event);
    // Indexed anew and not through a kept reference: the hook that just ran may have grown the
    // vector and moved its elements. Only the Exit event calls on_exit, after the plug-in's
    // general hook.
    auto on_exit = plugins[i].on_exit;
    if (event.kind() == RunEvent::Kind::Exit && on_exit) on_exit(*app);
  }
  for (auto& hook : parts.run_events) hook(*app, event);
}

// The first refusal decides and later hooks are not asked. Plug-ins come before the program's own
// hooks, and with no hook at all the navigation is allowed. During shutdown everything is refused.
bool App::Impl::ask_navigation(WebViewImpl& view, const Navigation& nav) {
  if (shutting_down) return false;
  WebView handle(app, view.label, view.window_label, view.child);
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    auto on_navigation = plugins[i].on_navigation;
    if (on_navigation && !on_navigation(*app, handle, nav)) return false;
  }
  for (auto& hook : parts.navigation) {
    if (!hook(*app, handle, nav)) return false;
  }
  return true;
}

void App::Impl::report_page_load(WebViewImpl& view, const PageLoad& load) {
  if (shutting_down) return;
  WebView handle(app, view.label, view.window_label, view.child);
  for (auto& hook : parts.page_load) hook(*app, handle, load);
  // The callback in the view's own configuration is called for child views only, after the general
  // hooks.
  if (view.child && view.config.on_page_load) view.config.on_page_load(load);
}

// Hooks and listeners get the same mutable event, so a change made by one is seen by those after
// it and by the caller.
void App::Impl::report_window_event(WindowImpl& window, WindowEvent& event) {
  if (shutting_down) return;
  Window handle(app, window.label);
  for (auto& hook : parts.window_events) hook(*app, handle, event);
  auto listeners = window.listeners;  // a listener may add another
  for (auto& l : listeners) l(event);
}

namespace {

// Takes ownership of the function allocated when the script was sent and calls it on failure too:
// a script that throws has also been dealt with, and without the call its bytes would count
// forever.
void event_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  (*done)();
}

} // namespace

void App::Impl::make_event_flow() {
  auto evaluate = [this](const std::string& label, const std::string& script, std::function<void()> done) {
    WebViewImpl* view = find_webview(label);
    // Nothing will be evaluated, yet the completion must still be called, or the flow would wait
    // for a page that is not there.
    if (!view || view->child) return done();
    // The completion is the page's acknowledgement: until it comes, the script's bytes count.
    webkit_web_view_evaluate_javascript(view->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, event_script_done, new std::function<void()>(std::move(done)));
  };
  // A window's own web view bears the window's label; child web views never get events.
  auto targets = [this](const std::optional<std::string>& to) {
    std::vector<std::string> labels;
    if (to) {
      // An unknown label gives an empty list, not an error.
      if (WebViewImpl* view = find_webview(*to); view && !view->child) labels.push_back(*to);
      return labels;
    }
    for (const auto& label : window_order) {
      WindowImpl* w = find_window(label);
      if (w && w->webview) labels.push_back(w->webview->label);
    }
    return labels;
  };
  // The lambdas hold this Impl by plain pointer, so the flow has to be closed before the Impl
  // goes, as the App destructor does.
  events = EventFlow::make(std::move(evaluate), std::move(targets), [this] { schedule_event_flush(); }, EventLimits{},
                           join_event_scripts);
}

void App::Impl::schedule_event_flush() {
  // The idle source may fire after the flow is gone, so it holds a weak pointer and then does
  // nothing. The destroy callback frees that pointer whether the source ran or was removed unrun.
  auto* flow = new std::weak_ptr<EventFlow>(events);
  // Below the loop's own work (input, drawing, the engine's messages): scripts go between them.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        if (auto flow = static_cast<std::weak_ptr<EventFlow>*>(data)->lock()) flow->flush();
        return G_SOURCE_REMOVE;
      },
      flow, [](gpointer data) { delete static_cast<std::weak_ptr<EventFlow>*>(data); });
}

// Checks the name before calling init, so a refused plug-in has had no effect. It does not add the
// plug-in to the list; the caller does that on success.
std::expected<void, std::string> App::Impl::init_plugin(Plugin& plugin) {
  if (plugin.name.empty()) return std::unexpected(std::string("a plugin needs a name"));
  for (const auto& p : plugins) {
    if (p.name == plugin.name) return std::unexpected("a plugin named `" + plugin.name + "` exists already");
  }
  if (plugin.init) {
    if (auto r = plugin.init(*app); !r) return r;
  }
  // Pages loaded from now on in the existing app web views run the plug-in's scripts too.
  for (auto& [label, view] : webviews) {
    // Child web views do not get plug-in scripts here, just as they get no events.
    if (view->child) continue;
    for (const auto& s : plugin.scripts) add_script(*view, UserScript{s, "", UserScript::Time::DocumentStart, UserScript::Frames::TopFrame});
  }
  return {};
}

} // namespace lunso::shell
