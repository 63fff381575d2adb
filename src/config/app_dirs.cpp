/*
 * Works out the per-user folders by path building alone: look up a variable, choose a base folder,
 * append the identifier. Nothing here creates a folder or checks that it exists. The overloads
 * that take a lookup do the work, so a caller can supply another environment; those without
 * arguments forward to them. A failure to find a base travels up unchanged as its message text.
 */
#include "config/app_dirs.h"

#include <cstdlib>

#include "config/app_config.h"

namespace lunso::config {

namespace {

// The order of the tests matters: the optional is checked before it is read, and emptiness before
// front(), which is undefined on an empty string.
std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, const char* name) {
  auto value = env(name);
  // A NUL cannot reach a path from the real environment, but a lookup is any function.
  if (!value || value->empty() || value->front() != '/' || value->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::filesystem::path(*value);
}

std::expected<std::filesystem::path, std::string> base_dir(const EnvLookup& env, const char* xdg_var,
                                                           const char* home_relative, std::string_view what) {
  // A relative value such as "data" counts as unset here, so HOME=/home/u then gives
  // /home/u/.local/share for the data folder.
  if (auto xdg = absolute_var(env, xdg_var)) return *xdg;
  if (auto home = absolute_var(env, "HOME")) return *home / home_relative;
  return std::unexpected("cannot determine the " + std::string(what) + " folder: neither " + xdg_var +
                         " nor HOME is set to an absolute path");
}

std::expected<std::filesystem::path, std::string> join(std::expected<std::filesystem::path, std::string> base,
                                                       std::string_view identifier) {
  if (!base) return base;
  // The identifier must be relative: path's operator/ drops the left side when the right side is
  // absolute.
  return *base / identifier;
}

} // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(v);
  };
}

std::expected<std::filesystem::path, std::string> app_data_dir(const EnvLookup& env, std::string_view identifier) {
  return join(base_dir(env, "XDG_DATA_HOME", ".local/share", "data"), identifier);
}

std::expected<std::filesystem::path, std::string> app_config_dir(const EnvLookup& env, std::string_view identifier) {
  return join(base_dir(env, "XDG_CONFIG_HOME", ".config", "configuration"), identifier);
}

std::expected<std::filesystem::path, std::string> app_cache_dir(const EnvLookup& env, std::string_view identifier) {
  return join(base_dir(env, "XDG_CACHE_HOME", ".cache", "cache"), identifier);
}

std::expected<std::filesystem::path, std::string> app_local_data_dir(const EnvLookup& env,
                                                                     std::string_view identifier) {
  return app_data_dir(env, identifier);
}

std::expected<std::filesystem::path, std::string> app_log_dir(const EnvLookup& env, std::string_view identifier) {
  auto data = app_local_data_dir(env, identifier);
  if (!data) return data;
  return *data / "logs";
}

std::expected<std::filesystem::path, std::string> app_data_dir() { return app_data_dir(process_env(), app_identifier()); }
std::expected<std::filesystem::path, std::string> app_config_dir() {
  return app_config_dir(process_env(), app_identifier());
}
std::expected<std::filesystem::path, std::string> app_cache_dir() { return app_cache_dir(process_env(), app_identifier()); }
std::expected<std::filesystem::path, std::string> app_log_dir() { return app_log_dir(process_env(), app_identifier()); }

} // namespace lunso::config
