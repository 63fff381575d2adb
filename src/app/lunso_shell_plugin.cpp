/*
 * Builds the plug-in value handed to the shell: a name, one page script and two hooks that leave
 * the application untouched.
 */
#include "app/lunso_shell_plugin.h"

namespace lunso::app {

// The view points into a string literal, so it never dangles.
std::string_view lunso_shell_script() {
  return R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.lunsoShell || window.LunsoShell) return;
})();
)JS";
}

shell::Plugin lunso_shell_plugin() {
  shell::Plugin plugin;
  plugin.name = std::string(kLunsoShellPlugin);
  plugin.scripts.emplace_back(lunso_shell_script());
  plugin.init = [](shell::App&) -> std::expected<void, std::string> { return {}; };
  plugin.on_run_event = [](shell::App&, shell::RunEvent&) {};
  return plugin;
}

} // namespace lunso::app
