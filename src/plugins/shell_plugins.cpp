/*
 * Builds the objects behind the plug-ins once, then makes the built-in plug-ins from them.
 * `make_shell_services` finds the application's folders first, because the base directories, the
 * database plug-in and the file-system scope all depend on them. The services are shared by
 * pointer, apart from `dirs` and `info`, which are plain values.
 */
#include "plugins/shell_plugins.h"

#include "config/app_config.h"
#include "config/app_dirs.h"
#include "config/semver.h"
#include "plugins/webview_cmds.h"
#include "plugins/window_cmds.h"

namespace lunso::shell::plugins {

namespace {

// Drops the reason for a failure: callers see only an empty string.
template <typename R>
std::string folder_or_empty(const R& r) {
  return r ? r->string() : std::string();
}

const acl::PluginScope& scope_of(const acl::AccessTables& tables, std::string_view name) {
  // Static because a reference to it is returned; a plug-in without an entry in the tables gets
  // this empty scope.
  static const acl::PluginScope empty;
  auto it = tables.plugin_scopes.find(name);
  return it == tables.plugin_scopes.end() ? empty : it->second;
}

} // namespace

ShellServices make_shell_services(const acl::AccessTables& tables) {
  std::string config_dir = folder_or_empty(config::app_config_dir());
  std::string data_dir = folder_or_empty(config::app_data_dir());
  std::string cache_dir = folder_or_empty(config::app_cache_dir());

  ShellServices s;
  s.dirs = BaseDirectories::system(config_dir, data_dir, cache_dir);
  s.info = AppInfo{std::string(config::kProductName), config::to_string(config::app_version()),
                   std::string(config::app_identifier()), std::nullopt};
  s.dialogs = std::make_shared<GtkFileDialogs>();
  s.opener = std::make_shared<Opener>(acl::OpenerScope(scope_of(tables, "opener")), std::make_shared<DesktopLauncher>());
  // An empty `config_dir` does not fail here; each later `load` is refused instead.
  s.sql = std::make_shared<SqlPlugin>(config_dir);
  s.fs = std::make_shared<FsPlugin>(scope_of(tables, "fs"), acl::BaseFolders::from(config_dir, data_dir, cache_dir), s.dirs);
  s.notifier = std::make_shared<Notifier>(std::string(config::kProductName));
  // Takes the dialogs and the opener made above, so it has to come after both.
  s.desktop = std::make_shared<DesktopServices>(s.dialogs, s.opener);
  return s;
}

std::vector<Plugin> built_in_plugins(const ShellServices& services) {
  std::vector<Plugin> out;
  out.push_back(make_path_plugin(services.dirs));
  out.push_back(make_event_plugin());
  out.push_back(make_app_plugin(services.info));
  out.push_back(make_window_plugin());
  out.push_back(make_webview_plugin());
  // Must be the same FsPlugin that opens the files, as resource ids are looked up in that object.
  out.push_back(make_resources_plugin(services.fs));
  for (const char* ns : {"menu", "tray", "image"}) out.push_back(make_unsupported_plugin(ns));
  return out;
}

} // namespace lunso::shell::plugins
