#include "config/app_config.h"

#include "config/build_settings.h"

namespace lunso::config {

namespace {

// The version is fixed when the program is built; refuse a build whose version does not parse.
// (clang 16 cannot build libstdc++ 12's std::string in a constant expression: the g++ builds check.)
#if !defined(__clang__)
constexpr bool version_is_plain() {
  const auto v = parse_semver(build::kVersion);
  return v.has_value() && v->pre.empty() && v->build.empty();
}
static_assert(version_is_plain(), "the project version must be MAJOR.MINOR.PATCH");
#endif

} // namespace

std::string_view app_identifier() { return build::kAppIdentifier; }
std::string_view site_address() { return build::kSiteAddress; }
std::string_view updater_pubkey() { return build::kUpdaterPubkey; }

SemVer app_version() { return *parse_semver(build::kVersion); }

std::string DevUrl::text() const {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

const WindowConfig* AppConfig::find_window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

AppConfig make_app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.lower_case_name = std::string(kLowerCaseName);
  c.version = app_version();
  c.identifier = std::string(app_identifier());
  // Every field of the window definition is at its declared value: the product's own settings
  // and the shell's defaults for everything else.
  c.windows.emplace_back();
  c.build.dev_url = DevUrl{"http", "localhost", 1420, "/"};
  c.build.frontend_dist = "../dist";
  c.build.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.png"};

  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(site_address()) + std::string(kUpdaterEndpointPath)});
  updater["pubkey"] = std::string(updater_pubkey());
  updater["requireSignedVersion"] = true;
  c.plugins["updater"] = std::move(updater);
  return c;
}

PackageInfo make_package_info() {
  return PackageInfo{std::string(kProductName), app_version(), std::string(kAuthors), std::string(kDescription)};
}

} // namespace lunso::config
