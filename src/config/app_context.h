#pragma once
// The application context: the one record built at start-up from the compiled-in configuration
// and handed to the shell builder, which keeps it for the life of the process. Nothing writes it
// after that.
#include <expected>
#include <string>

#include "config/app_config.h"
#include "config/asset_store.h"
#include "config/default_icon.h"

namespace lunso::config {

struct AppContext {
  AppConfig config;
  // The embedded interface assets: constant data, only referenced here (no asset bytes are
  // copied and nothing is decompressed when the context is built).
  const AssetStore* assets = nullptr;
  Icon default_icon;
  PackageInfo package_info;
  // The access tables of the interface's windows are added beside these by the app assembly.
};

// Builds the context around the given asset store. Every value is a constant, so this cannot fail
// today; the error path is the start-up's exit with status 101.
std::expected<AppContext, std::string> build_app_context(const AssetStore& assets);

} // namespace lunso::config
