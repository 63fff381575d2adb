/*
 * Gathers what the update module needs from the configuration and the test overrides, then passes
 * it to `update::init`, whose result is the answer. The callbacks capture settings and overrides
 * by value, because they may run after this function has returned.
 */
#include "app/self_update.h"

#include "app/test_hooks.h"

#include "config/app_config.h"
#include "desktop/os/linux/update/update_linux.h"
#include "desktop/os/linux/update/update_install.h"
#include "desktop/update/update.h"
#include "plugins/updater.h"

namespace lunso::app {

std::expected<void, std::string> update_init(shell::AppHandle& app, AddPlugin add_plugin) {
  const base::Json settings = config::make_app_config().plugins["updater"];
  const TestHooks hooks = test_hooks();
  update::Deps deps;
  deps.installed = [] { return os::installed(); };
  if (add_plugin) {
    deps.add_updater_plugin = [add_plugin, settings] {
      return add_plugin(plugins::updater::plugin(settings, config::app_version()));
    };
  }
  // The settings are parsed anew at each call, since the builder consumes them; a bad
  // configuration comes back as this callback's error.
  deps.make_updater = [settings, ca_file = hooks.ca_file](const update::UpdaterSettings& wanted)
      -> std::expected<std::unique_ptr<update::Updater>, std::string> {
    auto s = plugins::updater::settings_from(settings, config::app_version());
    if (!s) return std::unexpected(s.error());
    return plugins::updater::Builder(std::move(*s))
        .timeout(wanted.timeout)
        .endpoints({wanted.endpoint})
        .ca_file(ca_file)
        .build();
  };
  deps.site = hooks.site.value_or(std::string(config::site_address()));
  // The install context is made when an installation starts, and only its pkexec is replaced, when
  // a test names one.
  deps.install = [pkexec = hooks.pkexec](shell::AppHandle& handle, const update::Release& release,
                                         const base::Fd& package) {
    os::InstallContext context = os::process_install_context();
    if (pkexec) context.pkexec = *pkexec;
    return os::install_update(handle, release, package, context);
  };
  return update::init(app, std::move(deps));
}

} // namespace lunso::app
