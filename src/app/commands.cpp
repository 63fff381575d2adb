/*
 * Hands the dispatcher to one module after another and gives each the part of the dependencies it
 * works with. Missing desktop parts are not refused here: most pass on as they are, while an unset
 * window factory is replaced and the reveal callback is built only when there is a desktop to
 * call.
 */
#include "app/commands.h"

#include "dispatch/dispatcher.h"
#include "desktop/agent/agent_commands.h"
#include "desktop/agent/provider_commands.h"
#include "desktop/integration/clipboard.h"
#include "desktop/integration/fonts.h"
#include "desktop/mcp/mcp_commands.h"
#include "desktop/loopback/embed_relay.h"
#include "desktop/loopback/media_relay.h"
#include "desktop/loopback/oauth.h"
#include "desktop/windows/opened.h"
#include "desktop/integration/spell.h"
#include "desktop/update/update.h"
#include "desktop/vault/vault_commands.h"
#include "desktop/web/web_commands.h"
#include "desktop/workspace/workspace_commands.h"
#include "desktop/workspace/import.h"
#include "desktop/workspace/search.h"

namespace lunso::app {

void register_commands(dispatch::Dispatcher& dispatcher, shell::AppHandle& app, Deps deps) {
  // Only the platform part is moved out. The other members of `deps` are read further down, some
  // of them twice, so they are copied.
  register_platform_commands(dispatcher, std::move(deps.platform));
  vault::register_commands(dispatcher, vault::CommandContext{deps.vault_desktop, deps.app_data_dir});
  opened::register_commands(dispatcher, vault::opened_access(app));
  workspace::register_commands(dispatcher, workspace::CommandContext{deps.workspace_desktop});
  workspace::register_search_commands(dispatcher);
  mcp::register_commands(dispatcher);
  update::register_commands(dispatcher);
  workspace::register_import_commands(dispatcher, workspace::ImportContext{deps.clipboard, deps.picker, {}});
  agent::register_commands(dispatcher);
  agent::register_provider_commands(dispatcher);
  clipboard::register_commands(dispatcher, deps.system_clipboard);
  fonts::register_commands(dispatcher);
  spell::register_commands(dispatcher);
  // With the fallback, `window_ops` can be called without a check, but its result may still be
  // null.
  app_windows::OpsFactory window_ops = deps.window_ops ? deps.window_ops : app_windows::OpsFactory(
      [](shell::AppHandle&) -> std::shared_ptr<app_windows::WindowOps> { return nullptr; });
  app_windows::register_commands(dispatcher, window_ops);
  embed_relay::register_commands(dispatcher);
  media_relay::register_commands(dispatcher);
  // The callback keeps its own copy of the factory because it can run after this function has
  // returned. It asks for the window operations at each call, on the `app` it is handed, and a
  // null answer skips bringing the window forward.
  oauth::register_commands(dispatcher, [window_ops](shell::AppHandle& app, std::string_view label) {
    if (auto ops = window_ops(app)) ops->bring_forward(label);
  });
  web::Reveal reveal;
  // The lambda shares ownership of the desktop. Without a desktop, `reveal` stays an empty
  // function.
  if (auto desktop = deps.workspace_desktop) reveal = [desktop](const std::string& path) { return desktop->reveal(path); };
  web::register_commands(dispatcher, deps.tab_host, std::move(reveal));
}

} // namespace lunso::app
