#pragma once
// The file-system plug-in as the shell runs it: "plugin:fs|…" on the blocking pool, its exit
// work (handles closed, watches stopped), and, at its default setting, every path dropped onto
// an app window added to its scope (a file by itself, a folder with everything below it).
#include <memory>

#include "shell/plugin.h"
#include "plugins/fs.h"

namespace lunso::shell::plugins {

enum class DropWidening { On, Off };

Plugin make_fs_plugin(std::shared_ptr<FsPlugin> fs, DropWidening drops = DropWidening::On);

} // namespace lunso::shell::plugins
