#pragma once
// The desktop behind the vault and workspace commands in the running application: the
// folder and file pickers and the opener of the shell's services, GIO's trash, and the system
// clipboard of the Linux layer.
#include <memory>

namespace lunso::clipboard {
class Clipboard;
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

std::shared_ptr<workspace::Desktop> make_workspace_desktop(std::shared_ptr<clipboard::Clipboard> clipboard,
                                                           std::shared_ptr<shell::plugins::DesktopServices> services);
std::shared_ptr<workspace::ClipboardFiles> make_clipboard_files(std::shared_ptr<clipboard::Clipboard> clipboard);
std::shared_ptr<workspace::FilePicker> make_file_picker(std::shared_ptr<shell::plugins::DesktopServices> services);

} // namespace lunso::app
