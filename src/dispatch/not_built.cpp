#include "dispatch/not_built.h"

namespace lunso::dispatch {
namespace {

// Shrinks as the owning modules land.
constexpr std::string_view kNotBuilt[] = {
    // Web tabs and bookmarks
    "web_bookmark_capture",
    "web_bookmark_scroll",
    "web_open_file",
    "web_reveal_download",
    "web_save",
};

} // namespace

std::span<const std::string_view> not_built_commands() { return kNotBuilt; }

Handler not_implemented_handler() {
  return [](Args& args) -> shell::Reply {
    if (auto error = take_declared_args(args)) return reject(std::move(*error));
    return reject(std::string(kNotImplemented));
  };
}

void register_not_built(Dispatcher& dispatcher) {
  for (std::string_view name : kNotBuilt) dispatcher.register_handler(name, not_implemented_handler());
}

} // namespace lunso::dispatch
