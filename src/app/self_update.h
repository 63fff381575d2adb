#pragma once
// Self-update's wiring: the Debian-package finding, the updater and the installer.
#include <expected>
#include <functional>
#include <string>

#include "shell/app_handle.h"

namespace lunso::app {

using AddUpdaterPlugin = std::function<std::expected<void, std::string>()>;

// The subsystem's start-up, the setup step's last; `add_plugin` adds the updater plug-in to
// the application (none where the application takes no plug-ins).
std::expected<void, std::string> update_init(shell::AppHandle& app, AddUpdaterPlugin add_plugin = {});

} // namespace lunso::app
