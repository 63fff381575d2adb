#pragma once
// The updater plug-in: reads the release manifest from the update server over HTTPS, offers a
// release only when it is newer than this program, and hands over its package only once the
// package's minisign signature matches the configured public key. The signature is checked as
// far as it can be before the package is fetched, and the package goes straight to an unnamed
// temporary file, never into memory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/semver.h"
#include "desktop/update/update.h"
#include "plugins/minisign.h"
#include "shell/plugin.h"

namespace lunso::plugins::updater {

// The manifest entry of this platform under "platforms".
inline constexpr std::string_view kPlatform = "linux-x86_64";

// A package is tens of megabytes; anything far larger is refused, by its Content-Length before
// a byte of it is taken, else as it arrives.
inline constexpr std::uint64_t kMaxPackage = 512ull * 1024 * 1024;

// The manifest is fetched within this, whatever the whole request may take: its megabyte at
// most comes in well under it on any line that can bring a package in the check's time, and a
// server that sends it a byte at a time cannot hold the check for the package's time.
inline constexpr std::chrono::seconds kManifestTimeout{60};

struct Settings {
  minisign::PublicKey key;
  std::vector<std::string> endpoints;
  config::SemVer current;
  std::chrono::seconds timeout{30};
  std::chrono::seconds manifest_timeout = kManifestTimeout;  // within `timeout`
  std::uint64_t max_package = kMaxPackage;
  // A file of certificate authorities to trust instead of the system's store; nothing keeps it.
  std::optional<std::string> ca_file;
};

// From the plug-in's configuration ("pubkey": the base64 text of a minisign public key file,
// "endpoints", "requireSignedVersion") and the program's version.
std::expected<Settings, std::string> settings_from(const base::Json& config, const config::SemVer& current);

// The offered release: nothing when the manifest's version is not newer than `current`.
// Its version must be a plain semantic version; the package entry is the manifest's own
// "url"/"signature", or that of this platform under "platforms".
std::expected<std::optional<update::Release>, std::string> read_manifest(std::string_view body,
                                                                         const config::SemVer& current);

class Builder {
 public:
  explicit Builder(Settings settings) : m_settings(std::move(settings)) {}
  Builder& timeout(std::chrono::seconds t);
  Builder& manifest_timeout(std::chrono::seconds t);
  Builder& endpoints(std::vector<std::string> list);
  Builder& ca_file(std::optional<std::string> file);
  Builder& max_package(std::uint64_t bytes);
  // Fails for an empty list or an address that is not "https://".
  std::expected<std::unique_ptr<update::Updater>, std::string> build() const;

 private:
  Settings m_settings;
};

// The plug-in named "updater"; its start refuses settings that cannot be read.
shell::Plugin plugin(const base::Json& config, const config::SemVer& current);

} // namespace lunso::plugins::updater
