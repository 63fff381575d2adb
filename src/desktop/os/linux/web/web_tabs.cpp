/*
 * Carries out tab operations on the shell's child web views, addressed by label, and turns the
 * engine's signals into load steps and download notices. Operations with a direct shell
 * counterpart look the view up and pass on the shell's answer, or an error when no view bears the
 * label. Work on the engine's own widget is posted to the main thread and looks the label up
 * there, since the tab may have gone in the meantime. The compiled local-files rule and the
 * download-watch flag are shared by the whole process. The host itself holds just a reference to
 * the application, which has to outlive the posted work.
 */
#include "desktop/os/linux/web/web_tabs.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/sync.h"

#include "desktop/web/downloads.h"
#include "desktop/web/tabs.h"

namespace lunso::os {

namespace {

// The shell's word for a label no web view bears.
const std::string kNoWebView = "webview not found";

// Builds a throwaway request from the address and reads back how the engine writes it. When no
// request or no text comes back, the address is returned as it was given.
std::string engine_form(const std::string& url) {
  // The request reads its text as Latin-1: bytes past ASCII go in percent-encoded, as the engine
  // itself writes a UTF-8 address's path, query and fragment.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string ascii;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
  // the ASCII test.
  for (unsigned char c : url) {
    if (c < 0x80) {
      ascii += static_cast<char>(c);
    } else {
      ascii += '%';
      // High half first, then low half: "é" is the bytes C3 A9, so C3 gives 12 and 3, A9 gives 10
      // and 9, and the result is "%C3%A9".
      ascii += kHex[c >> 4];
      ascii += kHex[c & 0xF];
    }
  }
  WebKitURIRequest* request = webkit_uri_request_new(ascii.c_str());
  const char* written = request ? webkit_uri_request_get_uri(request) : nullptr;
  // The text belongs to the request, so it is copied before the request is released.
  std::string out = written ? written : url;
  if (request) g_object_unref(request);
  return out;
}

} // namespace

bool ShellTabHost::exists(std::string_view label) const { return m_app.webview(label).has_value(); }

// An unknown window gives an empty list, the same answer as a window without web views.
std::vector<std::string> ShellTabHost::webviews_of(std::string_view window) const {
  for (auto& info : m_app.windows()) {
    if (info.label == window) return info.webviews;
  }
  return {};
}

web::Status ShellTabHost::add_tab(std::string_view window, shell::ChildWebViewConfig config) {
  // The value of a successful call is dropped; later operations find the new view by its label.
  auto added = m_app.add_child_webview(window, std::move(config));
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

web::Status ShellTabHost::add_script(std::string_view label, shell::UserScript script, std::chrono::milliseconds limit) {
  // Moving out of the captured script is sound because `on_view` runs the function at most once.
  return on_view(label, [&](const shell::WebView& v) { return v.add_user_script(std::move(script), limit); });
}

web::Status ShellTabHost::navigate(std::string_view label, const std::string& url) {
  return on_view(label, [&](const shell::WebView& v) { return v.navigate(url); });
}
web::Status ShellTabHost::show(std::string_view label) {
  return on_view(label, [](const shell::WebView& v) { return v.show(); });
}
web::Status ShellTabHost::hide(std::string_view label) {
  return on_view(label, [](const shell::WebView& v) { return v.hide(); });
}
web::Status ShellTabHost::set_bounds(std::string_view label, shell::LogicalRect bounds) {
  return on_view(label, [&](const shell::WebView& v) { return v.set_bounds(bounds); });
}
web::Status ShellTabHost::reload(std::string_view label) {
  return on_view(label, [](const shell::WebView& v) { return v.reload(); });
}
web::Status ShellTabHost::close(std::string_view label) {
  return on_view(label, [](const shell::WebView& v) { return v.close(); });
}
namespace {

// Set once the shared web context's downloads are watched.
std::atomic<bool> CONTEXT_WATCHED{false};

// Runs for each download of the watched context, whichever tab it came from. The view pointer is
// what ties the download to the label that `track_downloads` registered; a download without a view
// or an address is ignored.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!uri || !*uri || !view) return;
  web::download_started(uri, view);
}

} // namespace

void ShellTabHost::track_downloads(std::string_view label) {
  // The label is copied because the caller's view of it may be gone when the task runs. The
  // application is captured instead of this host, so the host may be destroyed first.
  m_app.post_main([&app = m_app, label = std::string(label)] {
    auto view = app.webview(label);
    WebKitWebView* widget = view ? view->widget() : nullptr;
    if (!widget) return;
    web::register_download_tab(label, widget);
    WebKitWebContext* context = webkit_web_view_get_context(widget);
    // The exchange returns the old value, so one caller connects the handler; a second connection
    // would report each download twice. With no context the flag is left untouched, and a later
    // tab can still connect.
    if (context && !CONTEXT_WATCHED.exchange(true)) {
      g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    }
  });
}

namespace {

// What a tab's loads are reported to; it lives as long as the engine's view.
struct LoadWatch {
  // Called from the engine's signal handlers, and once directly when the watch is set up.
  std::function<void(const web::LoadStep&)> report;
};

std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// Forwards commits and finishes and drops the other load events. The failure field in the step is
// a mere filler here, as neither kind is a failure.
void on_tab_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  using Kind = web::LoadStep::Kind;
  Kind kind;
  switch (event) {
    // A start still bears the page being left: the shell names it by the navigation it let through.
    case WEBKIT_LOAD_COMMITTED: kind = Kind::Committed; break;
    case WEBKIT_LOAD_FINISHED: kind = Kind::Finished; break;
    default: return;
  }
  static_cast<LoadWatch*>(data)->report(web::LoadStep{kind, uri_of(view), web::LoadStep::Failure::Error, {}});
}

// Sorts a failed load into replaced, download or plain error. A null error matches none of the
// codes and stays a plain error with the fallback message. The engine still sends its finished
// event after this signal, so a receiver sees Failed followed by Finished.
gboolean on_tab_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing, GError* error, gpointer data) {
  using Failure = web::LoadStep::Failure;
  Failure failure = Failure::Error;
  // A cancelled load is reported as replaced, not as an error.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    failure = Failure::Replaced;
  } else if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
             g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    // The engine shows no page of its own for these: the load became a download.
    failure = Failure::Download;
  }
  std::string message = error && error->message && *error->message ? error->message : "the load failed";
  static_cast<LoadWatch*>(data)->report(
      web::LoadStep{web::LoadStep::Kind::Failed, failing ? failing : "", failure, std::move(message)});
  return FALSE;  // the engine shows its page for the failure
}

void on_tab_busy(WebKitWebView* view, GParamSpec*, gpointer data) {
  using Kind = web::LoadStep::Kind;
  // The signal says only that the property changed, so the current value is read from the view.
  static_cast<LoadWatch*>(data)->report(web::LoadStep{webkit_web_view_is_loading(view) ? Kind::Busy : Kind::Idle});
}

} // namespace

// A label with no view drops the callback without ever calling it; the caller gets no sign of
// that.
void ShellTabHost::watch_loads(std::string_view label, std::function<void(const web::LoadStep&)> report) {
  m_app.post_main([&app = m_app, label = std::string(label), report = std::move(report)]() mutable {
    auto view = app.webview(label);
    WebKitWebView* widget = view ? view->widget() : nullptr;
    if (!widget) return;
    auto* watch = new LoadWatch{std::move(report)};
    // Ties the watch's lifetime to the widget, which deletes it through this callback. The
    // handlers below borrow the same pointer, so nothing else may delete it.
    g_object_set_data_full(G_OBJECT(widget), "lunso-load-watch", watch,
                           [](gpointer data) { delete static_cast<LoadWatch*>(data); });
    g_signal_connect(widget, "load-changed", G_CALLBACK(on_tab_load), watch);
    g_signal_connect(widget, "load-failed", G_CALLBACK(on_tab_load_failed), watch);
    g_signal_connect(widget, "notify::is-loading", G_CALLBACK(on_tab_busy), watch);
    // The notification fires on changes alone, so the present state is reported once by hand;
    // otherwise a load already under way would go unnoticed.
    on_tab_busy(widget, nullptr, watch);
  });
}

namespace {

// Every load from a local file but the page's own document (and its frames, which the tab's
// navigation decision keeps to the page itself).
constexpr std::string_view kLocalFilesRule =
    R"([{"trigger":{"url-filter":"^file:","resource-type":["image","style-sheet","script","font","raw",)"
    R"("svg-document","media","ping","fetch","websocket","other"]},"action":{"type":"block"}}])";

// The rule, compiled once for the whole process. Main thread only.
struct LocalFilesRule {
  // Null until the compilation succeeds, then held for the life of the process and added to each
  // view that asks.
  WebKitUserContentFilter* filter = nullptr;
  std::string error;  // why it could not be compiled
  bool compiling = false;
  std::vector<std::function<void()>> waiting;  // run once it is compiled or has failed
};
// The rule has three states: unsettled with neither filter nor error, ready with a filter, failed
// with an error text. A settled rule does not change again, so a failed compilation is not
// retried.
LocalFilesRule& local_files_rule() {
  static LocalFilesRule rule;
  return rule;
}

// The compiled rule is kept in memory: its folder goes once it is read.
void remove_store(const std::string& folder) {
  // Entries are unlinked first because removing a folder works only when it is empty. A folder
  // that cannot be opened goes straight to that last step.
  if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) g_unlink((folder + "/" + name).c_str());
    g_dir_close(dir);
  }
  g_rmdir(folder.c_str());
}

// Runs the callback at once when the rule is settled, otherwise queues it. The first caller also
// starts the compilation. The callback runs on failure too, so it has to check the filter itself.
void when_rule_ready(std::function<void()> then) {
  LocalFilesRule& rule = local_files_rule();
  if (rule.filter || !rule.error.empty()) {
    then();
    return;
  }
  // Queued before the check below, so that the caller that starts the compilation is answered in
  // the same way as those that join it.
  rule.waiting.push_back(std::move(then));
  if (rule.compiling) return;
  rule.compiling = true;
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("lunso-rules-XXXXXX", &error);
  if (!folder) {
    rule.error = error && error->message ? error->message : "no folder for the local-files rule";
    g_clear_error(&error);
    // Taking the whole queue out first keeps the loop valid if a callback asks for the rule again:
    // the rule is settled by now, so such a call runs directly.
    for (auto& waiting : std::exchange(rule.waiting, {})) waiting();
    return;
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  // The bytes are not copied, which is fine for a constant that lives as long as the program.
  GBytes* source = g_bytes_new_static(kLocalFilesRule.data(), kLocalFilesRule.size());
  webkit_user_content_filter_store_save(
      store, "local-files", source, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        // Takes over the folder name that was passed as user data, and frees it when the callback
        // ends.
        std::unique_ptr<char, decltype(&g_free)> folder(static_cast<char*>(data), g_free);
        LocalFilesRule& rule = local_files_rule();
        GError* error = nullptr;
        rule.filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
        // The error text must not be empty, because a non-empty text is what marks the rule as
        // failed.
        if (!rule.filter) rule.error = error && error->message ? error->message : "the local-files rule did not compile";
        g_clear_error(&error);
        // Releases the store created in `when_rule_ready`, which had to live until the save was
        // finished.
        g_object_unref(object);
        remove_store(folder.get());
        for (auto& waiting : std::exchange(rule.waiting, {})) waiting();
      },
      folder);
  g_bytes_unref(source);
}

} // namespace

// Blocks the calling thread while the main thread compiles the rule, if needed, and adds it to the
// view. Call it from another thread: the compilation finishes on the main loop, which a wait there
// would hold up.
web::Status ShellTabHost::refuse_local_files(std::string_view label, std::chrono::milliseconds limit) {
  using Channel = base::OneShot<web::Status>;
  auto [sender, receiver] = Channel::make();
  // The callbacks are stored in `std::function`, which requires copyable captures; a shared
  // pointer to the sender meets that.
  auto reply = std::make_shared<Channel::Sender>(std::move(sender));
  m_app.post_main([&app = m_app, label = std::string(label), reply] {
    when_rule_ready([&app, label, reply] {
      const LocalFilesRule& rule = local_files_rule();
      if (!rule.filter) {
        reply->send(std::unexpected(rule.error));
        return;
      }
      // Looked up only now, because the tab may have been closed while the rule was compiling.
      auto view = app.webview(label);
      WebKitWebView* widget = view ? view->widget() : nullptr;
      WebKitUserContentManager* manager = widget ? webkit_web_view_get_user_content_manager(widget) : nullptr;
      if (!manager) {
        // Tells a view without a content manager apart from a label that has no view.
        reply->send(std::unexpected(std::string(widget ? "noContentManager" : kNoWebView)));
        return;
      }
      webkit_user_content_manager_add_filter(manager, rule.filter);
      reply->send({});
    });
  });
  auto answer = receiver.wait_for(limit);
  // Giving up does not cancel the posted work, so the filter may still be added after a timeout.
  if (!answer) return std::unexpected(std::string("timeout"));
  return std::move(*answer);
}

std::expected<std::string, std::string> ShellTabHost::window_of(std::string_view label) const {
  auto view = m_app.webview(label);
  if (!view) return std::unexpected(kNoWebView);
  return view->window_label();
}

std::expected<std::string, std::string> ShellTabHost::url(std::string_view label) const {
  return on_view(label, [](const shell::WebView& v) { return v.url(); });
}

std::expected<std::string, std::string> ShellTabHost::content_type(std::string_view label) const {
  return on_view(label, [](const shell::WebView& v) { return v.content_type(); });
}

web::Status ShellTabHost::go(std::string_view label, web::HistoryStep step) {
  // Any step other than Back goes forward.
  return on_view(label, [step](const shell::WebView& v) {
    return step == web::HistoryStep::Back ? v.go_back() : v.go_forward();
  });
}

void ShellTabHost::evaluate(std::string_view label, std::string body, std::string world,
                            std::function<void(shell::EvalOutcome)> done) {
  auto view = m_app.webview(label);
  if (!view) {
    // The callback is also called when the view is missing, directly on the calling thread and
    // before this method returns.
    done(std::unexpected(kNoWebView));
    return;
  }
  view->evaluate_async(std::move(body), shell::EvalOptions{shell::EvalOptions::Kind::AsyncFunction, std::move(world)},
                       std::move(done));
}

// On the main thread the conversion runs directly; elsewhere it is handed over with a time limit.
// If that call fails, the address comes back unchanged, so callers always get some text.
std::string ShellTabHost::engine_url(const std::string& url) const {
  if (m_app.on_main_thread()) return engine_form(url);
  auto written = m_app.call_main([url] { return engine_form(url); }, shell::kQueryLimit);
  return written ? *written : url;
}

void ShellTabHost::focus_app_page(std::string_view window) {
  auto focus = [&app = m_app, label = std::string(window)] {
    // The window's label is used as a web view label here: the app page bears the same label as
    // its window.
    auto page = app.webview(label);
    if (!page) return;
    if (WebKitWebView* widget = page->widget()) gtk_widget_grab_focus(GTK_WIDGET(widget));
  };
  if (m_app.on_main_thread()) {
    focus();
  } else {
    m_app.post_main(focus);
  }
}

void ShellTabHost::emit(std::string_view event, const web::Json& payload) { m_app.emit(event, payload); }

void ShellTabHost::emit_to(std::string_view label, std::string_view event, const web::Json& payload) {
  m_app.emit_to(label, event, payload);
}

void ShellTabHost::emit_latest(std::string_view key, std::string_view event, const web::Json& payload) {
  shell::EmitOptions options;
  options.latest = std::string(key);
  m_app.emit_with(event, payload, std::move(options));
}

void ShellTabHost::spawn_blocking(std::function<void()> job) { m_app.spawn_blocking(std::move(job)); }

// The factory yields null for a handle that is not a `shell::App`. Each call makes a new host,
// which costs little because a host holds no state of its own.
web::TabHostFactory shell_tab_host() {
  return [](shell::AppHandle& handle) -> std::shared_ptr<web::TabHost> {
    auto* app = dynamic_cast<shell::App*>(&handle);
    if (!app) return nullptr;
    return std::make_shared<ShellTabHost>(*app);
  };
}

void close_tabs_of(shell::App& app, std::string_view window) {
  auto host = std::make_shared<ShellTabHost>(app);
  web::close_pages_of(*host, window);
}

} // namespace lunso::os
