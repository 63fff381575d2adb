#pragma once
// The web-view commands granted to the interface ("plugin:webview|…", 6): the list of web
// views, a view's position and size in its window, its zoom, and printing its page. A command
// acts on the web view named by "label", or on the calling one. Developer tools are not built
// in, so toggling them is refused.
#include <string_view>

#include "shell/plugin.h"

namespace lunso::shell::plugins {

Plugin make_webview_plugin();

} // namespace lunso::shell::plugins
