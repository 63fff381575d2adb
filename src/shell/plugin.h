#pragma once
// A plug-in of the shell. Plug-ins are initialised, asked about navigations and told of run
// events in the order they were added; their page scripts run at document start in the top
// frame of every app web view; their commands are called as "plugin:<name>|<command>".
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"
#include "shell/types.h"

namespace lunso::shell {

class App;
class WebView;

struct Plugin {
  std::string name;
  std::vector<std::string> scripts;

  // Runs once, on the main thread, when the plug-in is added; an error refuses the plug-in
  // (and, while the shell is built, the whole build).
  std::function<std::expected<void, std::string>(App&)> init;
  // Every run event, on the main thread.
  std::function<void(App&, RunEvent&)> on_run_event;
  // The plug-in's own work when the process ends, after it has seen the Exit event.
  std::function<void(App&)> on_exit;
  // Asked before each navigation of any web view: false cancels it.
  std::function<bool(App&, const WebView&, const Navigation&)> on_navigation;
  // A call of "plugin:<name>|<command>", already admitted by the access check. Answers false
  // when the plug-in has no such command (the call is then rejected as not found).
  std::function<bool(App&, std::string_view command, Invoke&&, Responder)> on_command;
};

} // namespace lunso::shell
