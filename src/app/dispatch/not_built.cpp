/*
 * Holds a table of command names and gives each of them the same placeholder handler, which always
 * answers with a rejection. The accessor and the registration read the one table, so adding or
 * removing a name changes both together. The group headings inside it are for the reader only and
 * have no effect on lookup or registration.
 */
#include "app/dispatch/not_built.h"

namespace lunso::dispatch {
namespace {

// Shrinks as the owning modules land.
constexpr std::string_view kNotBuilt[] = {
    // Application shell and start-up
    "app_instance_id",
    "app_window_labels",
    "boot_elapsed",
    "boot_shown",
    "close_app_window",
    "desktop_capabilities",
    "desktop_os",
    "focus_app_window",
    "keep_app_window_open",
    "open_app_window",
    "quit_app",
    "set_window_route",
    "show_screen",

    // Vault and workspace registry
    "close_workspace",
    "create_workspace",
    "forget_workspace",
    "list_recent_workspaces",
    "open_picked_workspace",
    "open_vault_folder",
    "open_workspace",
    "pick_vault_folder",
    "pick_workspace_folder",
    "pick_workspace_location",
    "prune_version_parts",
    "put_version_parts",
    "read_version_parts",
    "read_wiki_pages",
    "relocate_vault",
    "remove_restore_temps",
    "reveal_kept_copy",
    "stat_wiki_pages",
    "vault_status",
    "version_parts_missing",
    "write_wiki_page",

    // Workspace files
    "add_opened_to_workspace",
    "attach_clipboard",
    "attach_dropped",
    "attach_pending",
    "check_attachments",
    "copy_workspace_file",
    "create_workspace_drawing",
    "create_workspace_folder",
    "create_workspace_note",
    "delete_workspace_entry",
    "drop_note_images",
    "find_workspace_files",
    "find_workspace_notes",
    "import_dropped",
    "list_tree_folder",
    "list_workspace",
    "list_workspace_files",
    "list_workspace_notes",
    "move_workspace_entry",
    "paste_workspace_files",
    "pick_attachments",
    "pick_note_files",
    "read_dropped_image",
    "read_workspace_document",
    "read_workspace_file",
    "read_workspace_image",
    "read_workspace_pdf",
    "rename_workspace_entry",
    "reveal_wiki_entry",
    "reveal_workspace_entry",
    "save_pasted_image",
    "search_workspace",
    "stage_pasted",
    "workspace_file_stamp",
    "workspace_image_limit",
    "write_workspace_document",
    "write_workspace_text",

    // Agent runtime
    "agent_chat_holder",
    "agent_claim_chat",
    "agent_deepseek_key",
    "agent_login_cancel",
    "agent_login_code",
    "agent_login_start",
    "agent_logout",
    "agent_opencode_fork",
    "agent_opencode_key",
    "agent_path_settled",
    "agent_providers",
    "agent_start",
    "agent_stop",
    "agent_stop_all",
    "agent_write",

    // Local endpoints
    "agent_mcp_bridge",
    "mcp_ready",
    "mcp_reply",
    "media_relay",
    "oauth_cancel",
    "oauth_finish",
    "oauth_listen",
    "oauth_wait",
    "youtube_relay",

    // Web tabs and bookmarks
    "web_bookmark_capture",
    "web_bookmark_scroll",
    "web_close",
    "web_go",
    "web_open",
    "web_open_file",
    "web_place",
    "web_reveal_download",
    "web_save",

    // Desktop integration
    "open_opened_folder",
    "read_clipboard_png",
    "read_clipboard_text",
    "read_system_font",
    "spell_check",
    "spell_suggest",
    "system_cjk_fonts",
    "take_opened_files",

    // Self-update
    "app_restart",
    "update_check",
    "update_restart",
    "update_state",
};

} // namespace

// The span points at a constant array of string literals, so it stays valid for the whole run and
// callers need not copy it.
std::span<const std::string_view> not_built_commands() { return kNotBuilt; }

// The handler captures nothing, so one can be made for each name and outlive this call freely.
Handler not_implemented_handler() {
  return [](Args& args) -> shell::Reply {
    // The arguments are taken before the fixed answer is given, so a call whose arguments fail
    // here gets that error and not the placeholder text. Swapping the two steps would hide
    // argument mistakes from the caller.
    if (auto error = take_declared_args(args)) return reject(std::move(*error));
    return reject(std::string(kNotImplemented));
  };
}

// The handler is not told which name it serves, so calls with acceptable arguments get the same
// text under every name in the table.
void register_not_built(Dispatcher& dispatcher) {
  for (std::string_view name : kNotBuilt) dispatcher.register_handler(name, not_implemented_handler());
}

} // namespace lunso::dispatch
