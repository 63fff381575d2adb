#include "dispatch/command_table.h"

#include <algorithm>
#include <initializer_list>

namespace lunso::dispatch {
namespace {

constexpr Param req(std::string_view key, ArgType type, std::string_view choices = {}) {
  return Param{key, type, false, choices};
}
constexpr Param opt(std::string_view key, ArgType type) { return Param{key, type, true, {}}; }

constexpr CommandInfo cmd(std::string_view name, Owner owner, Mode mode, std::initializer_list<Param> args = {},
                          BodyKind body = BodyKind::Json, ReplyKind reply = ReplyKind::Json) {
  CommandInfo info{name, owner, mode, body, reply, {}};
  std::size_t i = 0;
  for (const Param& a : args) info.args[i++] = a;
  return info;
}

// An asynchronous command that waits (see Pool::Blocking).
struct Waits {};

constexpr CommandInfo cmd(std::string_view name, Owner owner, Waits, std::initializer_list<Param> args = {},
                          BodyKind body = BodyKind::Json, ReplyKind reply = ReplyKind::Json) {
  CommandInfo info = cmd(name, owner, Mode::Async, args, body, reply);
  info.pool = Pool::Blocking;
  return info;
}

constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;
constexpr Waits AW{};
constexpr ArgType Str = ArgType::String;
constexpr ArgType Bool = ArgType::Bool;
constexpr ArgType U64 = ArgType::U64;
constexpr ArgType F64 = ArgType::F64;
constexpr ArgType Strs = ArgType::Strings;
constexpr ArgType Pairs = ArgType::StringPairs;
constexpr BodyKind RawBody = BodyKind::Raw;
constexpr BodyKind JsonBody = BodyKind::Json;
constexpr ReplyKind RawReply = ReplyKind::Raw;

constexpr Owner O1 = Owner::Shell;
constexpr Owner O3 = Owner::Vault;
constexpr Owner O4 = Owner::Workspace;
constexpr Owner O5 = Owner::Agent;
constexpr Owner O6 = Owner::Endpoints;
constexpr Owner O7 = Owner::Web;
constexpr Owner O8 = Owner::Desktop;
constexpr Owner O9 = Owner::Update;

constexpr std::array<CommandInfo, kCommandCount> kTable = {{
    // Application shell and start-up
    cmd("app_instance_id", O1, S),
    cmd("app_window_labels", O1, S),
    cmd("boot_elapsed", O1, S),
    cmd("boot_shown", O1, S),
    cmd("close_app_window", O1, S),
    cmd("desktop_capabilities", O1, S),
    cmd("desktop_os", O1, S),
    cmd("focus_app_window", O1, S, {req("label", Str)}),
    cmd("keep_app_window_open", O1, S),
    cmd("open_app_window", O1, AW, {req("route", Str)}),
    cmd("quit_app", O1, S),
    cmd("set_window_route", O1, S, {req("route", Str)}),
    cmd("show_screen", O1, S, {req("on", Bool)}),

    // Vault and workspace registry
    cmd("close_workspace", O3, S),
    cmd("create_workspace", O3, S, {req("name", Str), req("inPicked", Bool)}),
    cmd("forget_workspace", O3, S, {req("path", Str)}),
    cmd("list_recent_workspaces", O3, S),
    cmd("open_picked_workspace", O3, S),
    cmd("open_vault_folder", O3, S, {req("which", Str)}),
    cmd("open_workspace", O3, S, {req("path", Str)}),
    cmd("pick_vault_folder", O3, AW),
    cmd("pick_workspace_folder", O3, AW),
    cmd("pick_workspace_location", O3, AW),
    cmd("prune_version_parts", O3, A, {req("keep", Strs)}),
    cmd("put_version_parts", O3, A, {}, RawBody),
    cmd("read_version_parts", O3, A, {req("hashes", Strs)}, JsonBody, RawReply),
    cmd("read_wiki_pages", O3, A, {req("pages", Pairs)}),
    cmd("relocate_vault", O3, S),
    cmd("remove_restore_temps", O3, A, {req("temps", Pairs)}),
    cmd("reveal_kept_copy", O3, S, {req("name", Str)}),
    cmd("stat_wiki_pages", O3, A, {req("pages", Pairs)}),
    cmd("vault_status", O3, S),
    cmd("version_parts_missing", O3, A, {req("hashes", Strs)}),
    cmd("write_wiki_page", O3, A, {req("tree", Str), req("id", Str), req("text", Str)}),

    // Workspace files
    cmd("add_opened_to_workspace", O4, A, {req("key", Str)}),
    cmd("attach_clipboard", O4, AW, {opt("text", Str)}),
    cmd("attach_dropped", O4, S, {req("paths", Strs)}),
    cmd("attach_pending", O4, A, {req("onConflict", ArgType::OneOf, "replace|keepBoth|useExisting|cancel")}),
    cmd("check_attachments", O4, S),
    cmd("copy_workspace_file", O4, AW, {req("path", Str)}),
    cmd("create_workspace_drawing", O4, S, {req("dir", Str), req("name", Str)}),
    cmd("create_workspace_folder", O4, S, {req("dir", Str), req("name", Str)}),
    cmd("create_workspace_note", O4, S, {req("dir", Str), req("name", Str)}),
    cmd("delete_workspace_entry", O4, AW, {req("path", Str)}),
    cmd("drop_note_images", O4, AW, {req("paths", Strs), opt("note", Str)}),
    cmd("find_workspace_files", O4, A, {req("forms", Strs), opt("limit", U64)}),
    cmd("find_workspace_notes", O4, A, {req("name", Str), opt("files", Bool)}),
    cmd("import_dropped", O4, A, {req("dir", Str), req("paths", Strs)}),
    cmd("list_tree_folder", O4, A, {req("dir", Str), opt("byTime", Bool)}),
    cmd("list_workspace", O4, A, {req("dir", Str)}),
    cmd("list_workspace_files", O4, A, {opt("limit", U64), opt("dir", Str)}),
    cmd("list_workspace_notes", O4, A, {opt("files", Bool)}),
    cmd("move_workspace_entry", O4, S, {req("path", Str), req("dir", Str)}),
    cmd("paste_workspace_files", O4, AW, {req("dir", Str)}),
    cmd("pick_attachments", O4, AW),
    cmd("pick_note_files", O4, AW, {req("kind", Str), opt("note", Str)}),
    cmd("read_dropped_image", O4, S, {req("path", Str)}, JsonBody, RawReply),
    cmd("read_workspace_document", O4, S, {req("path", Str)}, JsonBody, RawReply),
    cmd("read_workspace_file", O4, S, {req("path", Str)}),
    cmd("read_workspace_image", O4, S, {req("path", Str)}, JsonBody, RawReply),
    cmd("read_workspace_pdf", O4, S, {req("path", Str)}, JsonBody, RawReply),
    cmd("rename_workspace_entry", O4, S, {req("path", Str), req("name", Str)}),
    cmd("reveal_wiki_entry", O4, S, {req("path", Str)}),
    cmd("reveal_workspace_entry", O4, S, {req("path", Str)}),
    cmd("save_pasted_image", O4, S, {}, RawBody),
    cmd("search_workspace", O4, A, {req("terms", Strs), opt("limit", U64)}),
    cmd("stage_pasted", O4, S, {}, RawBody),
    cmd("workspace_file_stamp", O4, S, {req("path", Str)}),
    cmd("workspace_image_limit", O4, S),
    cmd("write_workspace_document", O4, S, {}, RawBody),
    cmd("write_workspace_text", O4, S, {req("path", Str), req("content", Str), opt("recreate", Bool)}),

    // Agent runtime
    cmd("agent_chat_holder", O5, S, {req("chat", Str)}),
    cmd("agent_claim_chat", O5, S, {opt("chat", Str)}),
    cmd("agent_deepseek_key", O5, AW, {req("key", Str)}),
    cmd("agent_login_cancel", O5, S),
    cmd("agent_login_code", O5, S, {req("code", Str)}),
    cmd("agent_login_start", O5, AW, {req("provider", Str)}),
    cmd("agent_logout", O5, AW, {req("provider", Str)}),
    cmd("agent_opencode_fork", O5, AW, {req("run", U64), req("session", Str)}),
    cmd("agent_opencode_key", O5, AW, {req("key", Str)}),
    cmd("agent_path_settled", O5, AW),
    cmd("agent_providers", O5, AW),
    cmd("agent_start", O5, AW, {req("opts", ArgType::Record, "StartOptions")}),
    cmd("agent_stop", O5, S, {req("run", U64)}),
    cmd("agent_stop_all", O5, S),
    cmd("agent_write", O5, S, {req("run", U64), req("line", Str)}),

    // Local endpoints
    cmd("agent_mcp_bridge", O6, S),
    cmd("mcp_ready", O6, S),
    cmd("mcp_reply", O6, S, {req("conn", U64), req("line", Str)}),
    cmd("media_relay", O6, S),
    cmd("oauth_cancel", O6, S, {req("id", U64)}),
    cmd("oauth_finish", O6, S, {req("id", U64), req("ok", Bool)}),
    cmd("oauth_listen", O6, S, {req("lang", Str)}),
    cmd("oauth_wait", O6, AW, {req("id", U64)}),
    cmd("youtube_relay", O6, S),

    // Web tabs and bookmarks
    cmd("web_bookmark_capture", O7, AW, {req("id", Str)}),
    cmd("web_bookmark_scroll", O7, AW, {req("id", Str), req("y", F64), req("ratio", F64), req("quote", Str)}),
    cmd("web_close", O7, S, {req("id", Str)}),
    cmd("web_go", O7, S, {req("id", Str), req("to", Str)}),
    cmd("web_open", O7, AW,
        {req("id", Str), req("url", Str), req("x", F64), req("y", F64), req("width", F64), req("height", F64),
         opt("ask", Str), opt("copy", Str)}),
    cmd("web_open_file", O7, AW,
        {req("id", Str), req("path", Str), req("x", F64), req("y", F64), req("width", F64), req("height", F64),
         opt("ask", Str), opt("bookmark", Str), opt("copy", Str)}),
    cmd("web_place", O7, S,
        {req("id", Str), req("x", F64), req("y", F64), req("width", F64), req("height", F64), req("visible", Bool)}),
    cmd("web_reveal_download", O7, S, {req("path", Str)}),
    cmd("web_save", O7, AW, {req("id", Str), req("title", Str)}),

    // Desktop integration
    cmd("open_opened_folder", O8, S, {req("key", Str)}),
    cmd("read_clipboard_png", O8, AW, {}, JsonBody, RawReply),
    cmd("read_clipboard_text", O8, AW),
    cmd("read_system_font", O8, AW, {req("path", Str)}, JsonBody, RawReply),
    cmd("spell_check", O8, A, {req("text", Str), req("languages", Strs)}),
    cmd("spell_suggest", O8, A, {req("word", Str), req("languages", Strs)}),
    cmd("system_cjk_fonts", O8, AW),
    cmd("take_opened_files", O8, A),

    // Self-update
    cmd("app_restart", O9, S),
    cmd("update_check", O9, AW),
    cmd("update_restart", O9, S),
    cmd("update_state", O9, S),
}};

// Shorter names first, then byte order: a look-up only ever compares names of equal length.
constexpr bool name_before(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

constexpr std::array<std::uint8_t, kCommandCount> make_order() {
  std::array<std::uint8_t, kCommandCount> order{};
  for (std::size_t i = 0; i < kCommandCount; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::sort(order.begin(), order.end(),
            [](std::uint8_t a, std::uint8_t b) { return name_before(kTable[a].name, kTable[b].name); });
  return order;
}

constexpr std::array<std::uint8_t, kCommandCount> kOrder = make_order();

constexpr bool names_valid() {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto& name = kTable[kOrder[i]].name;
    if (name.size() < kShortestName || name.size() > kLongestName) return false;
    if (i > 0 && !name_before(kTable[kOrder[i - 1]].name, name)) return false;  // also refuses duplicates
  }
  return true;
}
static_assert(names_valid(), "command names must be distinct and 6 to 24 bytes long");

} // namespace

std::span<const CommandInfo> commands() { return kTable; }

const CommandInfo* find_command(std::string_view name) noexcept {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  std::size_t lo = 0;
  std::size_t hi = kCommandCount;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const CommandInfo& probe = kTable[kOrder[mid]];
    if (name_before(probe.name, name)) {
      lo = mid + 1;
    } else if (name_before(name, probe.name)) {
      hi = mid;
    } else {
      return &probe;
    }
  }
  return nullptr;
}

std::size_t command_index(const CommandInfo& info) noexcept { return static_cast<std::size_t>(&info - kTable.data()); }

} // namespace lunso::dispatch
