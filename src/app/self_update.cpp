#include "app/self_update.h"

#include "desktop/os/linux/update.h"
#include "desktop/update.h"

namespace lunso::app {

std::expected<void, std::string> update_init(shell::AppHandle& app, AddUpdaterPlugin add_plugin) {
  update::Deps deps;
  deps.installed = [] { return os::installed(); };
  deps.add_updater_plugin = std::move(add_plugin);
  return update::init(app, std::move(deps));
}

} // namespace lunso::app
