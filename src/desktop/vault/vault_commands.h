#pragma once
// The command adapters of the vault and workspace registry: argument taking, state lookup and
// the reply. The work is done by the module functions.
#include <expected>
#include <memory>
#include <string>

#include "desktop/vault/desktop.h"

namespace lunso::dispatch {
class Dispatcher;
}
namespace lunso::opened {
class VaultAccess;
}
namespace lunso::shell {
class AppHandle;
}

namespace lunso::vault {

struct CommandContext {
  // The folder dialog and the opener; the pickers and folder commands reject without one.
  std::shared_ptr<Desktop> desktop;
  // The application data folder that holds the file-version store, or the shell's error.
  std::expected<std::string, std::string> app_data_dir;
};

// Registers the 21 commands of the registry. Each looks VaultState up at its call (it is
// registered later, by vault::init in the setup step).
void register_commands(dispatch::Dispatcher& dispatcher, CommandContext context);

// The registry as the opened-files commands reach it, over the application's VaultState.
std::shared_ptr<opened::VaultAccess> opened_access(shell::AppHandle& app);

} // namespace lunso::vault
