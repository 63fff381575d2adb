// The navigation guard as a shell plug-in.
#include "desktop/os/linux/windows/nav_guard_plugin.h"

#include "desktop/windows/nav_guard.h"
#include "shell/window.h"

namespace lunso::os {

shell::Plugin nav_guard_plugin() {
  shell::Plugin plugin;
  plugin.name = std::string(nav_guard::kPluginName);
  plugin.on_navigation = [](shell::App&, const shell::WebView& view, const shell::Navigation& navigation) {
    // A request for a new window loads nothing into this view, and the shell never opens one.
    if (navigation.new_window) return true;
    return nav_guard::nav_guard(view.label(), navigation.url);
  };
  return plugin;
}

} // namespace lunso::os
