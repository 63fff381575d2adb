#pragma once
// The SQL plug-in as the shell runs it: "plugin:sql|load/execute/select/close" on the blocking
// pool, and the exit work that closes every database. The databases live in the application's
// configuration folder.
#include <memory>

#include "shell/plugin.h"
#include "plugins/plugin_args.h"
#include "plugins/sql.h"

namespace lunso::shell::plugins {

// The commands, each run on the blocking pool.
CommandRoute sql_route(std::shared_ptr<SqlPlugin> sql);

// The plug-in "sql" over `sql` (whose folder is the application configuration folder).
Plugin make_sql_plugin(std::shared_ptr<SqlPlugin> sql);

} // namespace lunso::shell::plugins
