#pragma once
// Stand-ins for the subsystems that are not built yet: web tabs and self-update. Each registers
// an empty state in its place and its start-up step succeeds, so that the start-up order stays
// the real one; the owning module replaces its stand-in here when it lands.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace lunso::app {

// Self-update: state "idle", not busy, no package.
struct Update {
  std::string state = "idle";
  bool busy = false;
  std::optional<std::string> package;
};

// Registers `Update`; never fails while self-update is not built.
inline std::expected<void, std::string> update_init(shell::AppHandle& app) {
  app.state().manage(std::make_shared<Update>());
  return {};
}

// The installed-package finding: which file of the Debian package the running executable is.
// Without self-update no copy counts as installed from the package.
inline std::optional<std::string> find_deb_install() { return std::nullopt; }

} // namespace lunso::app
