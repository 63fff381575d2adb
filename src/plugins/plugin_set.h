#pragma once
// The plug-ins whose commands need no display, as the shell runs them: the path, event and
// app namespaces, notifications, the opener (with its page script), the namespaces the shell
// recognises but does not offer, and "resources". The program registers them in its order;
// the GTK ones (dialogs, windows, web views, the file system with its drop widening) are in
// shell_plugins.h.
#include <memory>
#include <string>

#include "shell/plugin.h"
#include "plugins/app_info.h"
#include "plugins/fs.h"
#include "plugins/notification.h"
#include "plugins/opener.h"
#include "plugins/path.h"
#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

// A plug-in that routes its calls to `route`.
Plugin route_plugin(std::string name, CommandRoute route);

Plugin make_path_plugin(BaseDirectories dirs);
Plugin make_event_plugin();
Plugin make_app_plugin(AppInfo info);
Plugin make_notification_plugin(std::shared_ptr<Notifier> notifier);
Plugin make_opener_plugin(std::shared_ptr<Opener> opener);
// "menu", "tray" or "image".
Plugin make_unsupported_plugin(std::string name_space);
// "plugin:resources|close" {"rid"}: closes a resource of the file-system plug-in.
Plugin make_resources_plugin(std::shared_ptr<FsPlugin> fs);
CommandRoute resources_route(std::shared_ptr<FsPlugin> fs);

} // namespace lunso::shell::plugins
