#pragma once
// The shared state of start-up and the setup steps that need no display, used by the
// application and by the command harness alike.
#include <expected>
#include <optional>
#include <string>

#include "desktop/vault/init.h"
#include "shell/app_handle.h"

namespace lunso::app {

// Before the shell is built, in order: `OAuth` empty; `Opened` holding the start-up file when
// it is an existing regular file; `AppWindows` empty. Answers whether the file was kept.
void register_oauth(shell::StateRegistry& state);
bool register_opened(shell::StateRegistry& state, const std::optional<std::string>& startup_file);
void register_app_windows(shell::StateRegistry& state);

// The vault registry's start-up for this build's folders; `allow` widens the interface's
// file access to the vault's roots (none: nothing to widen).
std::expected<void, std::string> init_vault(shell::AppHandle& app, vault::AllowFolder allow);

// The MCP endpoint for this build's data folder, published in the file `endpoint_file` there
// (none: the program's own name); registers `Relay` before anything can fail.
std::expected<void, std::string> init_mcp(shell::AppHandle& app, std::optional<std::string> endpoint_file = {});

// `Drops`, then `PendingAttachments`, both empty; answers of the registry are ignored.
void register_drop_state(shell::AppHandle& app);
// `Agents` empty.
void register_agents(shell::AppHandle& app);

// The setup step without its display steps (wiring windows, the tray, the second-launch
// listener): the vault, the endpoints, the drop state, the agents and self-update.
std::expected<void, std::string> setup_without_display(shell::AppHandle& app, vault::AllowFolder allow,
                                                      std::optional<std::string> endpoint_file = {});

} // namespace lunso::app
