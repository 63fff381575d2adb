#pragma once
// The desktop behind the vault and workspace commands in the running application: the
// folder and file pickers and the opener of the shell's services, GIO's trash, and the system
// clipboard through GTK (always on the main thread).
#include <memory>

namespace lunso::shell {
class App;
}
namespace lunso::shell::plugins {
class DesktopServices;
}
namespace lunso::workspace {
class Desktop;
class ClipboardFiles;
class FilePicker;
}

namespace lunso::app {

std::shared_ptr<workspace::Desktop> make_workspace_desktop(shell::App& app,
                                                           std::shared_ptr<shell::plugins::DesktopServices> services);
std::shared_ptr<workspace::ClipboardFiles> make_clipboard_files(shell::App& app);
std::shared_ptr<workspace::FilePicker> make_file_picker(std::shared_ptr<shell::plugins::DesktopServices> services);

} // namespace lunso::app
