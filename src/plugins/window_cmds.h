#pragma once
// The window commands granted to the interface ("plugin:window|…", 35): closing, minimising,
// focusing, the minimum size, dragging the window (the main window has no title bar, so the
// page starts the drag), maximising, and the read-only queries. Every command acts on the
// window named by "label", or on the calling page's window when none is named. They run on
// the main thread, where the shell hands them over.
#include <string_view>

#include "shell/plugin.h"

namespace lunso::shell::plugins {

// The granted window commands.
bool is_window_command(std::string_view command);

Plugin make_window_plugin();

} // namespace lunso::shell::plugins
