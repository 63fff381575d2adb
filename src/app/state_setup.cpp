/*
 * Fills the application's state registry and starts the subsystems that live in it. The
 * `register_` functions put empty objects there, except that `Opened` may already hold the
 * start-up file. The `init_` functions collect parameters from the configuration and pass them to
 * their module, whose error they return. `setup_without_display` runs these steps in a fixed order
 * and stops at the first error, so later objects are then not registered.
 */
#include "app/state_setup.h"

#include <memory>

#include "config/app_config.h"
#include "config/app_dirs.h"
#include "desktop/agent/runs.h"
#include "app/self_update.h"
#include "desktop/windows/app_windows.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/loopback/oauth.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/config.h"
#include "desktop/vault/vault_state.h"
#include "desktop/storage/atomic.h"
#include "desktop/workspace/attachments.h"
#include "desktop/workspace/import.h"

namespace lunso::app {

void register_oauth(shell::StateRegistry& state) { state.manage(std::make_shared<oauth::OAuth>()); }

bool register_opened(shell::StateRegistry& state, const std::optional<std::string>& startup_file) {
  auto opened = std::make_shared<opened::Opened>();
  // Offered before the move below, which leaves `opened` null. The object is registered whether or
  // not the file was kept.
  bool kept = startup_file && opened->hand_over(*startup_file);
  state.manage(std::move(opened));
  return kept;
}

void register_app_windows(shell::StateRegistry& state) { state.manage(std::make_shared<app_windows::AppWindows>()); }

namespace {

// Temporaries of saves killed in an earlier run, in the folders that may not be written again in
// this one: the wiki and the open workspace, walked on the blocking pool. (The start has written
// the settings already, which clears the data folder's.)
void remove_stale_temps_at_start(shell::AppHandle& app) {
  auto vault = app.state().get<vault::VaultState>();
  if (!vault) return;
  std::vector<std::string> roots;
  {
    // The paths are copied under the lock, which is released before the walk is queued, so a slow
    // disk does not hold up other users of the vault.
    auto lock = vault->lock();
    roots.push_back(vault->config.wiki_root);
    if (vault->config.workspace) roots.push_back(vault->config.resolve(*vault->config.workspace));
  }
  // The task owns the list, because it can outlive this function.
  app.spawn_blocking([roots = std::move(roots)] {
    for (const std::string& root : roots) atomic::remove_stale_temps_below(root);
  });
}

} // namespace

std::expected<void, std::string> init_vault(shell::AppHandle& app, vault::AllowFolder allow) {
  vault::InitParams params;
  auto data = config::app_data_dir();
  // A missing data folder is handed on as an error value, leaving `vault::init` to deal with it.
  if (data) {
    params.app_data_dir = data->string();
  } else {
    params.app_data_dir = std::unexpected(data.error());
  }
  params.user_folders = vault::system_user_folders();
  params.allow_folder = allow ? std::move(allow) : vault::AllowFolder([](const std::string&) -> std::expected<void, std::string> {
    return {};
  });
  if (auto r = vault::init(app, params); !r) return r;
  // Only after a successful start, since the folders to walk are read from the vault's
  // configuration.
  remove_stale_temps_at_start(app);
  return {};
}

void register_drop_state(shell::AppHandle& app) {
  app.state().manage(std::make_shared<workspace::Drops>());
  app.state().manage(std::make_shared<workspace::PendingAttachments>());
}

std::expected<void, std::string> init_mcp(shell::AppHandle& app, std::optional<std::string> endpoint_file) {
  mcp::InitParams params;
  if (endpoint_file) params.endpoint_file = std::move(*endpoint_file);
  auto data = config::app_data_dir();
  // Returning the error here would skip `mcp::init`, and with it the registration of `Relay`.
  if (data) {
    params.app_data_dir = data->string();
  } else {
    params.app_data_dir = std::unexpected(data.error());
  }
  // The agent registry comes after the endpoint: looked up at each connection.
  params.chat_held_by = [&app](std::string_view label) -> std::optional<std::string> {
    // Null until `register_agents` has run; a connection that early learns of no held chat. The
    // callback keeps a reference to `app`, so the handle must outlive it.
    auto agents = app.state().get<agent::Agents>();
    return agents ? agents->chat_held_by(label) : std::nullopt;
  };
  return mcp::init(app, std::move(params));
}

void register_agents(shell::AppHandle& app) { app.state().manage(std::make_shared<agent::Agents>()); }

std::expected<void, std::string> setup_without_display(shell::AppHandle& app, vault::AllowFolder allow,
                                                      std::optional<std::string> endpoint_file) {
  if (auto r = init_vault(app, std::move(allow)); !r) return r;
  if (auto r = init_mcp(app, std::move(endpoint_file)); !r) return r;
  register_drop_state(app);
  register_agents(app);
  // No `add_plugin` is given, so the updater plug-in callback stays unset on this path.
  return update_init(app);
}

} // namespace lunso::app
