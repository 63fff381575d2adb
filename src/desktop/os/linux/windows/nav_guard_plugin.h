#pragma once
// The shell plug-in "nav-guard": no commands and no page script, only the navigation hook that
// keeps the app windows on the interface.
#include "shell/plugin.h"

namespace lunso::os {

shell::Plugin nav_guard_plugin();

} // namespace lunso::os
