#pragma once
// What the program's own commands need of the desktop beyond the clipboard and the trash: the
// two pickers and the opener's open and reveal, behind one object that the application builds
// once and hands to the vault and workspace commands. Pure C++ over the dialog and opener
// interfaces, so that tests put fakes behind it.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/vault/desktop.h"
#include "plugins/dialog.h"
#include "plugins/opener.h"

namespace lunso::shell::plugins {

class DesktopServices {
 public:
  DesktopServices(std::shared_ptr<FileDialogs> dialogs, std::shared_ptr<Opener> opener)
      : m_dialogs(std::move(dialogs)), m_opener(std::move(opener)) {}

  // From a task: waits (holding nothing) until the dialog closes. `window` is the caller's
  // window; none: the active app window.
  FolderChoice pick_folder(const std::string& start, const std::optional<std::string>& window = std::nullopt);
  FilesChoice pick_files(const std::optional<NameFilter>& filter, const std::optional<std::string>& window = std::nullopt);

  // The desktop's default handler for the path, with no scope; the opener's error text as it is.
  std::expected<void, std::string> open_path(const std::string& path);
  // The item shown in the file manager (its folder opened when the file manager cannot be asked).
  std::expected<void, std::string> reveal_path(const std::string& path);

 private:
  std::shared_ptr<FileDialogs> m_dialogs;
  std::shared_ptr<Opener> m_opener;
};

// The vault commands' desktop over these services.
std::shared_ptr<vault::Desktop> make_vault_desktop(std::shared_ptr<DesktopServices> services);

} // namespace lunso::shell::plugins
