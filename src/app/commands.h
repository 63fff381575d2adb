#pragma once
// The one place that installs the handlers of the program's commands. The application and the
// command harness `lunso-call` both call it, so the two never answer differently.
#include <expected>
#include <memory>
#include <string>

#include "app/platform.h"
#include "desktop/windows/app_windows.h"
#include "desktop/web/tab_host.h"

namespace lunso::dispatch {
class Dispatcher;
}
namespace lunso::shell {
class AppHandle;
}
namespace lunso::vault {
class Desktop;
}
namespace lunso::clipboard {
class Clipboard;
}
namespace lunso::workspace {
class Desktop;
class ClipboardFiles;
class FilePicker;
}

namespace lunso::app {

struct Deps {
  // The folder dialog and the opener of the vault commands; none: they reject.
  std::shared_ptr<vault::Desktop> vault_desktop;
  // The trash, the file manager and the clipboard of the workspace commands; none: they reject.
  std::shared_ptr<workspace::Desktop> workspace_desktop;
  std::shared_ptr<workspace::ClipboardFiles> clipboard;
  std::shared_ptr<workspace::FilePicker> picker;
  // The system clipboard of the clipboard commands; none: they read nothing.
  std::shared_ptr<clipboard::Clipboard> system_clipboard;
  // The application data folder, or why it cannot be named.
  std::expected<std::string, std::string> app_data_dir = std::unexpected(std::string("no data folder"));
  // The windows behind the window commands; unset: those commands find no windows.
  app_windows::OpsFactory window_ops;
  // The child web views behind the web tab commands; unset: no window takes a tab.
  web::TabHostFactory tab_host;
  PlatformDeps platform;
};

// Every module registers its commands' handlers; `app` is the application the dispatcher serves.
void register_commands(dispatch::Dispatcher& dispatcher, shell::AppHandle& app, Deps deps);

} // namespace lunso::app
