#pragma once
// The path commands granted to the interface ("plugin:path|…"): the base folders by name and
// the path text helpers (join, normalise, parent, name, extension). Pure C++, no disk access
// except for naming the current folder in `resolve`.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

// The folders a page may name by a base-folder name: "Home", "Config", "Data", "LocalData",
// "Cache", "Temp", "Runtime", "Font", "Executable", "Desktop", "Document", "Download", "Audio",
// "Picture", "Public", "Template", "Video", and the application's own "AppConfig", "AppData",
// "AppLocalData", "AppCache" and "AppLog". A folder that is not known on this system is absent.
class BaseDirectories {
 public:
  BaseDirectories() = default;
  explicit BaseDirectories(std::map<std::string, std::string, std::less<>> folders) : m_folders(std::move(folders)) {}

  // The folder of a name, or the text that says why there is none.
  std::expected<std::string, std::string> resolve(std::string_view name) const;
  void set(std::string name, std::string folder) { m_folders[std::move(name)] = std::move(folder); }

  // The user's folders from the environment (XDG variables, the user's special folders) and the
  // application's own folders as given (already named after the identifier); empty ones are left out.
  static BaseDirectories system(const std::string& app_config, const std::string& app_data,
                                const std::string& app_cache);

 private:
  std::map<std::string, std::string, std::less<>> m_folders;
};

// Whether `name` is one of the base-folder names above.
bool is_base_directory_name(std::string_view name);

// Lexical normal form: repeated "/" and "." dropped, ".." takes away the component before it
// ("/.." is "/"; a relative path keeps its leading ".."), no trailing "/"; "." for nothing.
std::string normalize_path(std::string_view path);

class PathCommands {
 public:
  explicit PathCommands(BaseDirectories dirs) : m_dirs(std::move(dirs)) {}

  // One command; nothing when the plug-in has no such command.
  std::optional<Reply> invoke(std::string_view command, const Invoke& call) const;
  bool handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder) const;

  const BaseDirectories& dirs() const { return m_dirs; }

 private:
  BaseDirectories m_dirs;
};

} // namespace lunso::shell::plugins
