#pragma once
// The process from its entry to its exit: the mode choice, the start-up of the application
// (single-instance guard, environment, configuration, the assembly of the shell), the setup
// step, the shell's hooks and the exit steps.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "shell/app.h"

namespace lunso::app {

// The process entry: the stdio bridge or the application. Answers the process status when it
// returns at all (the application ends the process inside its event loop).
int main(int argc, char** argv);

// The application mode. Returns only for a second launch that handed over (or gave up); every
// other start ends the process inside the shell's event loop, or with status 101.
void run(std::span<const std::string> args);

// The bridge mode's status.
int run_mcp_bridge(const std::optional<std::string>& endpoint, const std::optional<std::string>& panel);

// When `args` (argument 0 first) choose the bridge mode, runs the bridge and answers its status;
// nothing otherwise. The command harness runs it too: the bridge line it hands to agent tools
// names the harness's own executable.
std::optional<int> run_if_bridge(std::span<const std::string> args);

// The environment workaround and the PATH query, between the guard and the configuration build.
void before_build();

// Brings "main" forward for a second launch, presented with the launch's token when it has one.
// Main thread.
void raise_main(shell::App& app, const std::optional<std::string>& token);

// What the setup step needs beyond the application.
struct SetupDeps {
  // Widens the file-system plug-in's scope by a folder and everything below it.
  std::function<bool(const std::string& folder)> allow_folder;
  // Shows a desktop notification (the tray's notice).
  std::function<std::expected<void, std::string>(const std::string& title, const std::string& body)> notify;
};

// The hooks handed to the shell, each on the main thread.
std::expected<void, std::string> setup_step(shell::App& app, const SetupDeps& deps);
void on_page_load(shell::App& app, const shell::WebView& view, const shell::PageLoad& load);
void on_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event);
void on_run_event(shell::App& app, shell::RunEvent& event);

} // namespace lunso::app
