#pragma once
// The application commands granted to the interface ("plugin:app|…"): its name, version and
// identifier, the shell's own version, how the copy was installed, and whether it keeps
// several windows.
#include <optional>
#include <string>
#include <string_view>

#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

// The version of this shell, answered by "plugin:app|shell_version".
inline constexpr std::string_view kShellVersion = "1.0.0";

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  // How this copy was installed ("deb"), when known.
  std::optional<std::string> bundle_type;
};

class AppCommands {
 public:
  explicit AppCommands(AppInfo info) : m_info(std::move(info)) {}
  std::optional<Reply> invoke(std::string_view command) const;
  bool handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder) const;

 private:
  AppInfo m_info;
};

} // namespace lunso::shell::plugins
