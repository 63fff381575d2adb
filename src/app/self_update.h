#pragma once
// Self-update's wiring: the Debian-package finding, the updater plug-in and the installer.
#include <expected>
#include <functional>
#include <string>

#include "shell/app_handle.h"
#include "shell/plugin.h"

namespace lunso::app {

using AddPlugin = std::function<std::expected<void, std::string>(shell::Plugin)>;

// The subsystem's start-up, the setup step's last; `add_plugin` adds a plug-in to the
// application (none where the application takes no plug-ins).
std::expected<void, std::string> update_init(shell::AppHandle& app, AddPlugin add_plugin = {});

} // namespace lunso::app
