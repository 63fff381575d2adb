#pragma once
// The platform report and the small commands that act on the process as a whole:
// "desktop_capabilities", "desktop_os", "show_screen", "boot_elapsed", "boot_shown",
// "app_instance_id" and "quit_app".
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::app {

// The report's text, keys in their fixed order; `self_update` is whether this copy was
// installed from the Debian package.
std::string capabilities_json(bool self_update);

// "i" + the process id + "-" + nanoseconds since the Unix epoch (0 before it), both in
// lowercase hexadecimal.
std::string make_instance_id(std::uint64_t pid, std::chrono::system_clock::time_point now);
// The id of this process: made on the first call, the same text ever after.
const std::string& instance_id();

// Puts the window with this label in or out of full screen; the error is the shell's text.
using SetFullscreen = std::function<std::expected<void, std::string>(const std::string& label, bool on)>;

struct PlatformDeps {
  // None: "show_screen" answers that the window is gone.
  SetFullscreen set_fullscreen;
  // The Debian-package finding (made once per process by its owner).
  std::function<std::optional<std::string>()> find_deb_install;
};

void register_platform_commands(dispatch::Dispatcher& dispatcher, PlatformDeps deps);

} // namespace lunso::app
