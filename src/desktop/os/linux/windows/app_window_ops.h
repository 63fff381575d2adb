#pragma once
// The app windows over the running shell: the window operations the window commands and the
// close protocol use, and the window hook for the shell builder.
#include <memory>
#include <vector>

#include "config/app_config.h"
#include "desktop/windows/app_windows.h"
#include "shell/app.h"

namespace lunso::os {

// A window definition of the configuration as the shell builds it. The keys that mean nothing
// on this platform (maximizable, minimizable, shadow, transparent, theme and the like) are left out.
shell::WindowConfig shell_window_config(const config::WindowConfig& definition);

class ShellWindowOps final : public app_windows::WindowOps {
 public:
  using Definitions = std::shared_ptr<const std::vector<config::WindowConfig>>;

  // `definitions`: the configuration's window definitions; null when nothing is to be built.
  ShellWindowOps(shell::App& app, Definitions definitions);

  std::optional<config::WindowConfig> main_definition() const override;
  bool exists(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  void bring_forward(std::string_view label) override;
  void destroy(std::string_view label) override;
  void set_outer_position(std::string_view label, shell::PhysicalPosition position) override;
  std::expected<bool, std::string> is_maximized(std::string_view label) const override;
  std::expected<bool, std::string> is_fullscreen(std::string_view label) const override;
  std::expected<shell::PhysicalPosition, std::string> outer_position(std::string_view label) const override;
  std::expected<double, std::string> scale_factor(std::string_view label) const override;
  // Built hidden: `show` follows once it is wired and placed, so that the window first appears
  // with its frame, size and position.
  std::expected<void, std::string> build(const config::WindowConfig& definition) override;
  void wire(std::string_view label) override;
  void show(std::string_view label) override;
  // A timeout of the main loop.
  bool after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  shell::App& m_app;
  Definitions m_definitions;
};

// For `app_windows::register_commands`: the window operations of the application a command
// runs in, with the window definitions of `config`.
app_windows::OpsFactory shell_window_ops(const config::AppConfig& config);

// For the builder's window-event hook, after the tray's: the close protocol of the "win-"
// windows and the clean-up of destroyed windows.
void on_app_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event);

} // namespace lunso::os
