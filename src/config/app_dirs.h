#pragma once
// The per-user folders of the application, named after the application identifier.
//   data folder:   $XDG_DATA_HOME   (else $HOME/.local/share) / identifier   ("$APPDATA", "$APPLOCALDATA")
//   config folder: $XDG_CONFIG_HOME (else $HOME/.config)      / identifier   ("$APPCONFIG")
//   cache folder:  $XDG_CACHE_HOME  (else $HOME/.cache)       / identifier   ("$APPCACHE")
//   log folder:    data folder / "logs"                                      ("$APPLOG")
// An XDG variable that is unset, empty or not an absolute path is ignored, as the XDG base
// directory rules say; HOME is used only when it is set to an absolute path.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lunso::config {

// Looks up one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup process_env();

// Each fails with a short text when neither its XDG variable nor HOME names an absolute folder.
std::expected<std::filesystem::path, std::string> app_data_dir(const EnvLookup& env, std::string_view identifier);
std::expected<std::filesystem::path, std::string> app_config_dir(const EnvLookup& env, std::string_view identifier);
std::expected<std::filesystem::path, std::string> app_cache_dir(const EnvLookup& env, std::string_view identifier);
// The local-data folder is the data folder.
std::expected<std::filesystem::path, std::string> app_local_data_dir(const EnvLookup& env, std::string_view identifier);
std::expected<std::filesystem::path, std::string> app_log_dir(const EnvLookup& env, std::string_view identifier);

// The same, for this build's identifier and the process environment.
std::expected<std::filesystem::path, std::string> app_data_dir();
std::expected<std::filesystem::path, std::string> app_config_dir();
std::expected<std::filesystem::path, std::string> app_cache_dir();
std::expected<std::filesystem::path, std::string> app_log_dir();

} // namespace lunso::config
