#pragma once
// The desktop trash through GIO. It needs no display, so it may run on any thread.
#include <expected>
#include <string>

namespace lunso::os {

// Asks GIO to move the entry at the absolute path to the user's trash. The error is GIO's
// message text. The caller checks that the entry is gone (workspace::move_to_trash).
std::expected<void, std::string> gio_trash(const std::string& path);

} // namespace lunso::os
