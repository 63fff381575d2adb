/*
 * Wraps command objects as plug-ins the shell can call. Each maker binds an object into a routing
 * lambda, and `route_plugin` puts that lambda behind the plug-in's `on_command`, passing its bool
 * back to the shell. The "resources" route is the exception: it answers its one command itself,
 * using the file-system plug-in it shares.
 */
#include "plugins/plugin_set.h"

#include "shell/app.h"
#include "plugins/event.h"
#include "plugins/unsupported.h"

namespace lunso::shell::plugins {

Plugin route_plugin(std::string name, CommandRoute route) {
  Plugin p;
  p.name = std::move(name);
  p.on_command = [route = std::move(route)](App& app, std::string_view command, Invoke&& call, Responder responder) {
    return route(app, command, std::move(call), std::move(responder));
  };
  return p;
}

Plugin make_path_plugin(BaseDirectories dirs) {
  // Held by shared_ptr because a CommandRoute is a std::function, which may be copied: the copies
  // then work on one object, which lives as long as the last of them.
  auto commands = std::make_shared<PathCommands>(std::move(dirs));
  return route_plugin("path", [commands](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
    return commands->handle(app, c, std::move(call), std::move(r));
  });
}

Plugin make_event_plugin() {
  auto commands = std::make_shared<EventCommands>();
  return route_plugin("event", [commands](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
    return commands->handle(app, c, std::move(call), std::move(r));
  });
}

Plugin make_app_plugin(AppInfo info) {
  auto commands = std::make_shared<AppCommands>(std::move(info));
  return route_plugin("app", [commands](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
    return commands->handle(app, c, std::move(call), std::move(r));
  });
}

Plugin make_notification_plugin(std::shared_ptr<Notifier> notifier) {
  auto commands = std::make_shared<NotificationCommands>(std::move(notifier));
  return route_plugin("notification", [commands](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
    return commands->handle(app, c, std::move(call), std::move(r));
  });
}

Plugin make_opener_plugin(std::shared_ptr<Opener> opener) {
  // The lambda calls through `opener` unchecked, so it must not be null.
  Plugin p = route_plugin("opener", [opener](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
    return opener->handle(app, c, std::move(call), std::move(r));
  });
  p.scripts.emplace_back(opener_page_script());
  return p;
}

Plugin make_unsupported_plugin(std::string name_space) {
  // `name_space` is copied here and moved only in the next statement; the other order would hand
  // over an emptied name.
  auto commands = std::make_shared<UnsupportedCommands>(name_space);
  return route_plugin(std::move(name_space), [commands](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
    return commands->handle(app, c, std::move(call), std::move(r));
  });
}

CommandRoute resources_route(std::shared_ptr<FsPlugin> fs) {
  return [fs](AppHandle&, std::string_view command, Invoke&& call, Responder responder) {
    // Returns before touching the call or the responder, since false means that nobody has
    // answered yet.
    if (command != "close") return false;
    CallArgs args(command, call);
    auto rid = args.uint("rid");
    if (!rid) {
      responder.reject(rid.error());
    } else if (!fs || !fs->close_resource(*rid)) {
      responder.reject("resource id " + std::to_string(*rid) + " is invalid");
    } else {
      responder.resolve(Json(nullptr));
    }
    // A rejection is an answer too, so the command counts as handled.
    return true;
  };
}

Plugin make_resources_plugin(std::shared_ptr<FsPlugin> fs) { return route_plugin("resources", resources_route(std::move(fs))); }

} // namespace lunso::shell::plugins
