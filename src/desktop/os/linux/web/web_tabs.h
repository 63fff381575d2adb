#pragma once
// The web tabs over the running shell: tabs are child web views of the app windows.
#include <utility>

#include "desktop/web/tab_host.h"
#include "shell/app.h"

namespace lunso::os {

class ShellTabHost final : public web::TabHost {
 public:
  explicit ShellTabHost(shell::App& app) : m_app(app) {}

  bool exists(std::string_view label) const override;
  std::vector<std::string> webviews_of(std::string_view window) const override;
  web::Status add_tab(std::string_view window, shell::ChildWebViewConfig config) override;
  web::Status add_script(std::string_view label, shell::UserScript script, std::chrono::milliseconds limit) override;
  web::Status navigate(std::string_view label, const std::string& url) override;
  web::Status show(std::string_view label) override;
  web::Status hide(std::string_view label) override;
  web::Status set_bounds(std::string_view label, shell::LogicalRect bounds) override;
  web::Status reload(std::string_view label) override;
  web::Status close(std::string_view label) override;
  web::Status go(std::string_view label, web::HistoryStep step) override;
  void evaluate(std::string_view label, std::string body, std::string world,
                std::function<void(shell::EvalOutcome)> done) override;
  void track_downloads(std::string_view label) override;
  void watch_loads(std::string_view label, std::function<void(const web::LoadStep&)> report) override;
  web::Status refuse_local_files(std::string_view label, std::chrono::milliseconds limit) override;
  std::expected<std::string, std::string> window_of(std::string_view label) const override;
  std::expected<std::string, std::string> url(std::string_view label) const override;
  std::expected<std::string, std::string> content_type(std::string_view label) const override;
  // The engine's own reading of the address, so that it compares with what the engine reports.
  std::string engine_url(const std::string& url) const override;
  void focus_app_page(std::string_view window) override;
  void emit(std::string_view event, const web::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const web::Json& payload) override;
  void emit_latest(std::string_view key, std::string_view event, const web::Json& payload) override;
  void spawn_blocking(std::function<void()> job) override;

 private:
  // `fn` on the web view bearing `label`, or the shell's word for a missing one.
  template <typename F>
  auto on_view(std::string_view label, F&& fn) const -> decltype(fn(std::declval<const shell::WebView&>())) {
    auto view = m_app.webview(label);
    if (!view) return std::unexpected(std::string("webview not found"));
    return fn(*view);
  }

  shell::App& m_app;
};

// For `web::register_commands`: the tab host of the application a command runs in.
web::TabHostFactory shell_tab_host();

// For the page-load hook: closes the tabs of the window whose app page starts loading. Main thread.
void close_tabs_of(shell::App& app, std::string_view window);

} // namespace lunso::os
