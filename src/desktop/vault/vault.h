#pragma once
// The vault and workspace registry: what other modules use of it.
#include "desktop/vault/vault_commands.h"  // register_commands, opened_access
#include "desktop/vault/config.h"    // VaultRoots, VaultConfig, VaultStatus, the settings file
#include "desktop/vault/desktop.h"   // Desktop: folder dialog and opener
#include "desktop/vault/folders.h"   // open_vault_folder, reveal_kept_copy
#include "desktop/vault/init.h"      // vault::init
#include "desktop/vault/registry.h"  // open_dir and the registry commands
#include "desktop/vault/rules.h"     // workspace_problem, check_workspace_name, same_path
#include "desktop/vault/vault_state.h"     // VaultState
#include "desktop/vault/wiki.h"      // wiki pages
