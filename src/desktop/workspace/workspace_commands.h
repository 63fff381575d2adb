#pragma once
// The command adapters of the workspace files: argument taking, state lookup and the reply. The
// work is done by the module functions; each command reads the open workspace once, at its
// start, holding the vault lock only for that read.
#include <memory>

#include "desktop/workspace/entries.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::workspace {

struct CommandContext {
  // The trash, the file manager and the clipboard; the commands that need them reject without one.
  std::shared_ptr<Desktop> desktop;
};

// Registers the reading, writing, creating, listing and entry commands. Each looks `VaultState`
// (and, for the commands that take "ext:" keys, `Opened`) up at its call.
void register_commands(dispatch::Dispatcher& dispatcher, CommandContext context);

} // namespace lunso::workspace
