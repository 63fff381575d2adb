#pragma once
// The objects behind the shell's plug-ins, made once by the application from the access
// tables and this build's identity and folders, and the shell's own built-in plug-ins.
//
// The program registers, in its order: make_dialog_plugin(dialogs), its "nav-guard",
// make_opener_plugin(opener), make_sql_plugin(sql), make_fs_plugin(fs),
// make_notification_plugin(notifier), "lunso-shell"; then `built_in_plugins`. `desktop` serves
// the vault and workspace commands (make_vault_desktop), and `fs->allow_directory` widens the
// file-system scope at start-up.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "acl/tables.h"
#include "shell/plugin.h"
#include "plugins/app_info.h"
#include "plugins/desktop_services.h"
#include "plugins/dialog.h"
#include "plugins/fs.h"
#include "plugins/fs_plugin.h"
#include "plugins/notification.h"
#include "plugins/opener.h"
#include "plugins/path.h"
#include "plugins/plugin_set.h"
#include "plugins/sql.h"
#include "plugins/sql_plugin.h"

namespace lunso::shell::plugins {

struct ShellServices {
  std::shared_ptr<GtkFileDialogs> dialogs;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<SqlPlugin> sql;
  std::shared_ptr<FsPlugin> fs;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<DesktopServices> desktop;
  BaseDirectories dirs;
  AppInfo info;
};

// The folders of this build (named after its identifier) and the process environment; a
// folder that cannot be named is left empty, which leaves it out of every scope.
ShellServices make_shell_services(const acl::AccessTables& tables);

// The shell's built-in plug-ins, added after the program's: "path", "event", "app", "window",
// "webview", "resources", and "menu", "tray" and "image", which it recognises but does not offer.
std::vector<Plugin> built_in_plugins(const ShellServices& services);

} // namespace lunso::shell::plugins
