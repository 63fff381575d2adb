#include "dispatch/not_built.h"

namespace lunso::dispatch {
namespace {

// Shrinks as the owning modules land.
constexpr std::string_view kNotBuilt[] = {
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
    "read_clipboard_png",
    "read_clipboard_text",
    "read_system_font",
    "spell_check",
    "spell_suggest",
    "system_cjk_fonts",
};

} // namespace

std::span<const std::string_view> not_built_commands() { return kNotBuilt; }

Handler not_implemented_handler() {
  return [](Args& args) -> shell::Reply {
    if (auto error = take_declared_args(args)) return reject(std::move(*error));
    return reject(std::string(kNotImplemented));
  };
}

void register_not_built(Dispatcher& dispatcher) {
  for (std::string_view name : kNotBuilt) dispatcher.register_handler(name, not_implemented_handler());
}

} // namespace lunso::dispatch
