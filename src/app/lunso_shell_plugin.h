#pragma once
// The program's own small shell plug-in "lunso-shell": one page script and two empty hooks. The
// script looks for a native message handler "lunsoShell", which this platform never registers,
// so it defines nothing and leaves the page alone.
#include <string_view>

#include "shell/plugin.h"

namespace lunso::app {

inline constexpr std::string_view kLunsoShellPlugin = "lunso-shell";

std::string_view lunso_shell_script();
shell::Plugin lunso_shell_plugin();

} // namespace lunso::app
