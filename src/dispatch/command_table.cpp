/*
 * Holds the fixed table of commands, with the arguments, threading mode and body kinds of each,
 * and finds a row by its name. The rows are built at compile time and stay grouped by area, while
 * a separate array of row numbers, sorted by name, serves the binary search in `find_command`. A
 * compile-time check ties the two together: it refuses the build when names repeat or break the
 * length limits on which the search relies. A found row is handed out as a pointer into the table,
 * and `command_index` turns such a row back into its position.
 */
#include "dispatch/command_table.h"

#include <algorithm>
#include <initializer_list>

namespace lunso::dispatch {
namespace {

// `choices` has two uses, depending on the type: for `OneOf` it holds the allowed words separated
// by bars, which `take_declared_args` splits, and for `Record` it holds the name shown after
// "struct" in a type error, such as `StartOptions`.
constexpr Param req(std::string_view key, ArgType type, std::string_view choices = {}) {
  return Param{key, type, false, choices};
}
// Takes no `choices`, so an optional `OneOf` or `Record` cannot be declared through it with its
// words or name.
constexpr Param opt(std::string_view key, ArgType type) { return Param{key, type, true, {}}; }

// Builds one row. Arguments keep the order in which they are written, which is also the order in
// which they are checked and reported.
constexpr CommandInfo cmd(std::string_view name, Owner owner, Mode mode, std::initializer_list<Param> args = {},
                          BodyKind body = BodyKind::Json, ReplyKind reply = ReplyKind::Json) {
  CommandInfo info{name, owner, mode, body, reply, {}};
  std::size_t i = 0;
  // Writing past the end of `info.args` is not allowed in a constant expression, so a row of
  // `kTable` with too many arguments stops the build instead of overrunning the array.
  for (const Param& a : args) info.args[i++] = a;
  return info;
}

// An asynchronous command that waits (see Pool::Blocking).
struct Waits {};

// Chosen by the type of the third argument: passing `Waits` lands here, passing a `Mode` lands in
// the overload above. The call inside passes `Mode::Async`, so it reaches that overload and does
// not recurse; only the pool differs in the result.
constexpr CommandInfo cmd(std::string_view name, Owner owner, Waits, std::initializer_list<Param> args = {},
                          BodyKind body = BodyKind::Json, ReplyKind reply = ReplyKind::Json) {
  CommandInfo info = cmd(name, owner, Mode::Async, args, body, reply);
  info.pool = Pool::Blocking;
  return info;
}

// Short names that keep a row of the table on one line. `S` and `A` are modes, whereas `AW` is a
// `Waits` object and so selects the other `cmd` overload.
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

using enum Owner;

// Rows may stand in any order, since `kOrder` is worked out from the names, but moving one changes
// its `command_index`. A new command also needs `kCommandCount` raised: a surplus row does not
// compile, and a count set too high leaves a row with an empty name, which `names_valid` refuses.
constexpr std::array<CommandInfo, kCommandCount> kTable = {{
    // Application shell and start-up
    cmd("app_instance_id", Shell, S),
    cmd("app_window_labels", Shell, S),
    cmd("boot_elapsed", Shell, S),
    cmd("boot_shown", Shell, S),
    cmd("close_app_window", Shell, S),
    cmd("desktop_capabilities", Shell, S),
    cmd("desktop_os", Shell, S),
    cmd("focus_app_window", Shell, S, {req("label", Str)}),
    cmd("keep_app_window_open", Shell, S),
    cmd("open_app_window", Shell, AW, {req("route", Str)}),
    cmd("quit_app", Shell, S),
    cmd("set_window_route", Shell, S, {req("route", Str)}),
    cmd("show_screen", Shell, S, {req("on", Bool)}),

    // Vault and workspace registry
    cmd("close_workspace", Vault, S),
    cmd("create_workspace", Vault, S, {req("name", Str), req("inPicked", Bool)}),
    cmd("forget_workspace", Vault, S, {req("path", Str)}),
    cmd("list_recent_workspaces", Vault, S),
    cmd("open_picked_workspace", Vault, S),
    cmd("open_vault_folder", Vault, S, {req("which", Str)}),
    cmd("open_workspace", Vault, S, {req("path", Str)}),
    cmd("pick_vault_folder", Vault, AW),
    cmd("pick_workspace_folder", Vault, AW),
    cmd("pick_workspace_location", Vault, AW),
    cmd("prune_version_parts", Vault, A, {req("keep", Strs)}),
    cmd("put_version_parts", Vault, A, {}, RawBody),
    cmd("read_version_parts", Vault, A, {req("hashes", Strs)}, JsonBody, RawReply),
    cmd("read_wiki_pages", Vault, A, {req("pages", Pairs)}),
    cmd("relocate_vault", Vault, S),
    cmd("remove_restore_temps", Vault, A, {req("temps", Pairs)}),
    cmd("reveal_kept_copy", Vault, S, {req("name", Str)}),
    cmd("stat_wiki_pages", Vault, A, {req("pages", Pairs)}),
    cmd("vault_status", Vault, S),
    cmd("version_parts_missing", Vault, A, {req("hashes", Strs)}),
    cmd("write_wiki_page", Vault, A, {req("tree", Str), req("id", Str), req("text", Str)}),

    // Workspace files
    cmd("add_opened_to_workspace", Workspace, A, {req("key", Str)}),
    cmd("attach_clipboard", Workspace, AW, {opt("text", Str)}),
    cmd("attach_dropped", Workspace, S, {req("paths", Strs)}),
    cmd("attach_pending", Workspace, A, {req("onConflict", ArgType::OneOf, "replace|keepBoth|useExisting|cancel")}),
    cmd("check_attachments", Workspace, S),
    cmd("copy_workspace_file", Workspace, AW, {req("path", Str)}),
    cmd("create_workspace_drawing", Workspace, S, {req("dir", Str), req("name", Str)}),
    cmd("create_workspace_folder", Workspace, S, {req("dir", Str), req("name", Str)}),
    cmd("create_workspace_note", Workspace, S, {req("dir", Str), req("name", Str)}),
    cmd("delete_workspace_entry", Workspace, AW, {req("path", Str)}),
    cmd("drop_note_images", Workspace, AW, {req("paths", Strs), opt("note", Str)}),
    cmd("find_workspace_files", Workspace, A, {req("forms", Strs), opt("limit", U64)}),
    cmd("find_workspace_notes", Workspace, A, {req("name", Str), opt("files", Bool)}),
    cmd("import_dropped", Workspace, A, {req("dir", Str), req("paths", Strs)}),
    cmd("list_tree_folder", Workspace, A, {req("dir", Str), opt("byTime", Bool)}),
    cmd("list_workspace", Workspace, A, {req("dir", Str)}),
    cmd("list_workspace_files", Workspace, A, {opt("limit", U64), opt("dir", Str)}),
    cmd("list_workspace_notes", Workspace, A, {opt("files", Bool)}),
    cmd("move_workspace_entry", Workspace, S, {req("path", Str), req("dir", Str)}),
    cmd("paste_workspace_files", Workspace, AW, {req("dir", Str)}),
    cmd("pick_attachments", Workspace, AW),
    cmd("pick_note_files", Workspace, AW, {req("kind", Str), opt("note", Str)}),
    cmd("read_dropped_image", Workspace, S, {req("path", Str)}, JsonBody, RawReply),
    cmd("read_workspace_document", Workspace, S, {req("path", Str)}, JsonBody, RawReply),
    cmd("read_workspace_file", Workspace, S, {req("path", Str)}),
    cmd("read_workspace_image", Workspace, S, {req("path", Str)}, JsonBody, RawReply),
    cmd("read_workspace_pdf", Workspace, S, {req("path", Str)}, JsonBody, RawReply),
    cmd("rename_workspace_entry", Workspace, S, {req("path", Str), req("name", Str)}),
    cmd("reveal_wiki_entry", Workspace, S, {req("path", Str)}),
    cmd("reveal_workspace_entry", Workspace, S, {req("path", Str)}),
    cmd("save_pasted_image", Workspace, S, {}, RawBody),
    cmd("search_workspace", Workspace, A, {req("terms", Strs), opt("limit", U64)}),
    cmd("stage_pasted", Workspace, S, {}, RawBody),
    cmd("workspace_file_stamp", Workspace, S, {req("path", Str)}),
    cmd("workspace_image_limit", Workspace, S),
    cmd("write_workspace_document", Workspace, S, {}, RawBody),
    cmd("write_workspace_text", Workspace, S, {req("path", Str), req("content", Str), opt("recreate", Bool)}),

    // Agent runtime
    cmd("agent_chat_holder", Agent, S, {req("chat", Str)}),
    cmd("agent_claim_chat", Agent, S, {opt("chat", Str)}),
    cmd("agent_deepseek_key", Agent, AW, {req("key", Str)}),
    cmd("agent_login_cancel", Agent, S),
    cmd("agent_login_code", Agent, S, {req("code", Str)}),
    cmd("agent_login_start", Agent, AW, {req("provider", Str)}),
    cmd("agent_logout", Agent, AW, {req("provider", Str)}),
    cmd("agent_opencode_fork", Agent, AW, {req("run", U64), req("session", Str)}),
    cmd("agent_opencode_key", Agent, AW, {req("key", Str)}),
    cmd("agent_path_settled", Agent, AW),
    cmd("agent_providers", Agent, AW),
    cmd("agent_start", Agent, AW, {req("opts", ArgType::Record, "StartOptions")}),
    cmd("agent_stop", Agent, S, {req("run", U64)}),
    cmd("agent_stop_all", Agent, S),
    cmd("agent_write", Agent, S, {req("run", U64), req("line", Str)}),

    // Local endpoints
    cmd("agent_mcp_bridge", Endpoints, S),
    cmd("mcp_ready", Endpoints, S),
    cmd("mcp_reply", Endpoints, S, {req("conn", U64), req("line", Str)}),
    cmd("media_relay", Endpoints, S),
    cmd("oauth_cancel", Endpoints, S, {req("id", U64)}),
    cmd("oauth_finish", Endpoints, S, {req("id", U64), req("ok", Bool)}),
    cmd("oauth_listen", Endpoints, S, {req("lang", Str)}),
    cmd("oauth_wait", Endpoints, AW, {req("id", U64)}),
    cmd("youtube_relay", Endpoints, S),

    // Web tabs and bookmarks
    cmd("web_bookmark_capture", Web, AW, {req("id", Str)}),
    cmd("web_bookmark_scroll", Web, AW, {req("id", Str), req("y", F64), req("ratio", F64), req("quote", Str)}),
    cmd("web_close", Web, S, {req("id", Str)}),
    cmd("web_go", Web, S, {req("id", Str), req("to", Str)}),
    cmd("web_open", Web, AW,
        {req("id", Str), req("url", Str), req("x", F64), req("y", F64), req("width", F64), req("height", F64),
         opt("ask", Str), opt("copy", Str)}),
    cmd("web_open_file", Web, AW,
        {req("id", Str), req("path", Str), req("x", F64), req("y", F64), req("width", F64), req("height", F64),
         opt("ask", Str), opt("bookmark", Str), opt("copy", Str)}),
    cmd("web_place", Web, S,
        {req("id", Str), req("x", F64), req("y", F64), req("width", F64), req("height", F64), req("visible", Bool)}),
    cmd("web_reveal_download", Web, S, {req("path", Str)}),
    cmd("web_save", Web, AW, {req("id", Str), req("title", Str)}),

    // Desktop integration
    cmd("open_opened_folder", Desktop, S, {req("key", Str)}),
    cmd("read_clipboard_png", Desktop, AW, {}, JsonBody, RawReply),
    cmd("read_clipboard_text", Desktop, AW),
    cmd("read_system_font", Desktop, AW, {req("path", Str)}, JsonBody, RawReply),
    cmd("spell_check", Desktop, A, {req("text", Str), req("languages", Strs)}),
    cmd("spell_suggest", Desktop, A, {req("word", Str), req("languages", Strs)}),
    cmd("system_cjk_fonts", Desktop, AW),
    cmd("take_opened_files", Desktop, A),

    // Self-update
    cmd("app_restart", Update, S),
    cmd("update_check", Update, AW),
    cmd("update_restart", Update, S),
    cmd("update_state", Update, S),
}};

// Shorter names first, then byte order: a look-up only ever compares names of equal length.
constexpr bool name_before(std::string_view a, std::string_view b) {
  // Length decides before any letter is compared, so `web_go` with 6 bytes comes before `quit_app`
  // with 8. Building the order, checking it and searching it must all use this one function, or
  // the search would miss names.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Sorts row numbers instead of rows, which leaves the table in its grouped order and costs one
// byte per command.
constexpr std::array<std::uint8_t, kCommandCount> make_order() {
  std::array<std::uint8_t, kCommandCount> order{};
  // One byte can number 256 rows. With more, the cast would wrap and row 0 would appear twice,
  // which `names_valid` then refuses as a duplicate.
  for (std::size_t i = 0; i < kCommandCount; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::sort(order.begin(), order.end(),
            [](std::uint8_t a, std::uint8_t b) { return name_before(kTable[a].name, kTable[b].name); });
  return order;
}

constexpr std::array<std::uint8_t, kCommandCount> kOrder = make_order();

// Walks the names in sorted order, because only there do equal names stand next to each other, so
// comparing neighbours is enough to find them.
constexpr bool names_valid() {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const auto& name = kTable[kOrder[i]].name;
    // Guarantees that the early length test in `find_command` can never turn away a name that is
    // in the table.
    if (name.size() < kShortestName || name.size() > kLongestName) return false;
    // The order must be strict: of two equal names neither comes before the other, so the test
    // fails for them.
    if (i > 0 && !name_before(kTable[kOrder[i - 1]].name, name)) return false;  // also refuses duplicates
  }
  return true;
}
// The numbers in the message are written out by hand and must follow `kShortestName` and
// `kLongestName` when those change. At present `web_go` has 6 bytes and `write_workspace_document`
// has 24.
static_assert(names_valid(), "command names must be distinct and 6 to 24 bytes long");

} // namespace

// The rows come in the order of the table, not sorted by name, and the span stays valid for the
// whole run of the program.
std::span<const CommandInfo> commands() { return kTable; }

// Matches the exact bytes of the name and returns null for an unknown one. The pointer leads into
// the table itself, so it never expires and needs no freeing.
const CommandInfo* find_command(std::string_view name) noexcept {
  // A name of impossible length, the empty one included, is answered without a search.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  std::size_t lo = 0;
  std::size_t hi = kCommandCount;
  // The search keeps a half-open range: names at positions before `lo` sort before the wanted one,
  // names from `hi` on sort after it. Hence `lo` moves past `mid` while `hi` moves onto it, and
  // the range shrinks in every round.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // `mid` is a position in the sorted order, and `kOrder` translates it into a row; indexing
    // `kTable` with `mid` directly would search unsorted names.
    const CommandInfo& probe = kTable[kOrder[mid]];
    if (name_before(probe.name, name)) {
      lo = mid + 1;
    } else if (name_before(name, probe.name)) {
      hi = mid;
    } else {
      // Neither name comes before the other, which under this order means that they are equal.
      return &probe;
    }
  }
  return nullptr;
}

// `info` must be a row of the table itself, as `find_command` and `commands` hand out. For a copy,
// the difference of the two pointers would be meaningless. The first row, `app_instance_id`, gives
// 0 and the next one 1.
std::size_t command_index(const CommandInfo& info) noexcept { return static_cast<std::size_t>(&info - kTable.data()); }

} // namespace lunso::dispatch
