/*
 * Gathers the compiled-in settings, icon and package data into one record, and returns an error
 * when the icon's byte count is off.
 */
#include "config/app_context.h"

namespace lunso::config {

std::expected<AppContext, std::string> build_app_context(const AssetStore& assets) {
  AppContext context;
  context.config = make_app_config();
  // Only the address is kept, so the store must outlive the context.
  context.assets = &assets;
  context.default_icon = default_window_icon();
  context.package_info = make_package_info();
  if (context.default_icon.rgba.size() != std::size_t{kDefaultIconSize} * kDefaultIconSize * 4) {
    return std::unexpected("the default window icon is not 32 x 32 RGBA pixels");
  }
  return context;
}

} // namespace lunso::config
