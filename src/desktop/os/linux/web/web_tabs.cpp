#include "desktop/os/linux/web/web_tabs.h"

#include <gtk/gtk.h>
#include <atomic>
#include <webkit2/webkit2.h>

#include "desktop/web/downloads.h"
#include "desktop/web/tabs.h"

namespace lunso::os {

namespace {

// The shell's word for a label no web view bears.
const std::string kNoWebView = "webview not found";

std::string engine_form(const std::string& url) {
  // The request reads its text as Latin-1: bytes past ASCII go in percent-encoded, as the engine
  // itself writes a UTF-8 address's path, query and fragment.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string ascii;
  for (unsigned char c : url) {
    if (c < 0x80) {
      ascii += static_cast<char>(c);
    } else {
      ascii += '%';
      ascii += kHex[c >> 4];
      ascii += kHex[c & 0xF];
    }
  }
  WebKitURIRequest* request = webkit_uri_request_new(ascii.c_str());
  const char* written = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string out = written ? written : url;
  if (request) g_object_unref(request);
  return out;
}

} // namespace

bool ShellTabHost::exists(std::string_view label) const { return m_app.webview(label).has_value(); }

std::vector<std::string> ShellTabHost::webviews_of(std::string_view window) const {
  for (auto& info : m_app.windows()) {
    if (info.label == window) return info.webviews;
  }
  return {};
}

web::Status ShellTabHost::add_tab(std::string_view window, shell::ChildWebViewConfig config) {
  auto added = m_app.add_child_webview(window, std::move(config));
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

web::Status ShellTabHost::add_script(std::string_view label, shell::UserScript script, std::chrono::milliseconds limit) {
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

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!uri || !*uri || !view) return;
  web::download_started(uri, view);
}

} // namespace

void ShellTabHost::track_downloads(std::string_view label) {
  m_app.post_main([&app = m_app, label = std::string(label)] {
    auto view = app.webview(label);
    WebKitWebView* widget = view ? view->widget() : nullptr;
    if (!widget) return;
    web::register_download_tab(label, widget);
    WebKitWebContext* context = webkit_web_view_get_context(widget);
    if (context && !CONTEXT_WATCHED.exchange(true)) {
      g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    }
  });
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
  return on_view(label, [step](const shell::WebView& v) {
    return step == web::HistoryStep::Back ? v.go_back() : v.go_forward();
  });
}

void ShellTabHost::evaluate(std::string_view label, std::string body, std::string world,
                            std::function<void(shell::EvalOutcome)> done) {
  auto view = m_app.webview(label);
  if (!view) {
    done(std::unexpected(kNoWebView));
    return;
  }
  view->evaluate_async(std::move(body), shell::EvalOptions{shell::EvalOptions::Kind::AsyncFunction, std::move(world)},
                       std::move(done));
}

std::string ShellTabHost::engine_url(const std::string& url) const {
  if (m_app.on_main_thread()) return engine_form(url);
  auto written = m_app.call_main([url] { return engine_form(url); }, shell::kQueryLimit);
  return written ? *written : url;
}

void ShellTabHost::focus_app_page(std::string_view window) {
  auto focus = [&app = m_app, label = std::string(window)] {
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
