/*
 * Answers the page's commands about the process and its platform, through handlers registered on
 * the dispatcher. A handler takes what it needs from `Args` and returns a `Reply`; a window,
 * argument or full-screen error becomes a rejection with that error's text. The handlers keep
 * their own copies of the `PlatformDeps` callbacks, so nothing refers to `deps` once registration
 * returns. The only state kept here is the instance id.
 */
#include "app/platform.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/start_timeline.h"
#include "dispatch/dispatcher.h"

namespace lunso::app {

using dispatch::Args;
using shell::Json;
using shell::Reply;

std::string capabilities_json(bool self_update) {
  Json report = Json::object();
  report["fileClipboard"] = true;
  report["spellCheck"] = false;
  report["trash"] = true;
  report["webEval"] = true;
  report["openMhtml"] = false;
  report["webSaveFormat"] = "html";
  report["dropInPhysicalPixels"] = false;
  report["dragInPage"] = true;
  report["selfUpdate"] = self_update;
  report["mediaRelay"] = true;
  return report.dump();
}

std::string make_instance_id(std::uint64_t pid, std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  std::uint64_t nanos = 0;
  // A negative count would turn into a huge unsigned number, so a time before the epoch stays 0.
  if (since.count() > 0) nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  char text[48];
  // Two 64-bit numbers take at most 16 digits each, 34 characters with letter, dash and
  // terminator. Pid 4660 at 1000 ns gives "i1234-3e8".
  std::snprintf(text, sizeof text, "i%llx-%llx", static_cast<unsigned long long>(pid),
                static_cast<unsigned long long>(nanos));
  return text;
}

const std::string& instance_id() {
  static const std::string id = make_instance_id(static_cast<std::uint64_t>(::getpid()), std::chrono::system_clock::now());
  return id;
}

void register_platform_commands(dispatch::Dispatcher& dispatcher, PlatformDeps deps) {
  // The finding is asked for at each call; an empty callback reports `selfUpdate` as false.
  dispatcher.register_handler("desktop_capabilities", [find = deps.find_deb_install](Args&) -> Reply {
    return Reply(Json::parse(capabilities_json(find && find().has_value())));
  });
  dispatcher.register_handler("desktop_os", [](Args&) -> Reply { return Reply(Json("linux")); });
  dispatcher.register_handler("show_screen", [set = deps.set_fullscreen](Args& args) -> Reply {
    auto window = args.webview_window();
    if (!window) return dispatch::reject(window.error());
    auto on = args.get<bool>("on");
    if (!on) return dispatch::reject(on.error());
    // Tested after the window and `on`, so a malformed call gets its own error even without a
    // setter.
    if (!set) return dispatch::reject("window not found");
    if (auto r = set(*window, *on); !r) return dispatch::reject(r.error());
    return dispatch::null_reply();
  });
  dispatcher.register_handler("boot_elapsed", [](Args&) -> Reply {
    base::start_mark("boot_elapsed");
    return Reply(Json(0));
  });
  dispatcher.register_handler("boot_shown", [](Args&) -> Reply {
    base::start_mark("first paint (boot_shown)");
    return dispatch::null_reply();
  });
  dispatcher.register_handler("app_instance_id", [](Args&) -> Reply { return Reply(Json(instance_id())); });
  dispatcher.register_handler("quit_app", [](Args& args) -> Reply {
    args.app().exit(0);
    return dispatch::null_reply();
  });
}

} // namespace lunso::app
