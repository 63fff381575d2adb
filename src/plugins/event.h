#pragma once
// The event commands granted to the interface ("plugin:event|…"). A page's own listeners live
// in the page (the bridge script's `listen`); "listen" and "unlisten" only hand out and take
// back listener ids. "emit" reaches every app window and "emit_to" the window or app web view
// with the target label; events never reach a web tab's page.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

// Event names are letters, digits and "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

class EventCommands {
 public:
  bool handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder);

 private:
  std::atomic<std::uint64_t> m_next_id{1};
};

} // namespace lunso::shell::plugins
