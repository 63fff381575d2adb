/*
 * Holds the command table to a second copy of its contract, so that changing one without the other
 * fails a test. kExpected is that copy; the real table is read either through commands(), which
 * the tests walk in full, or through find_command, which looks up one name. The first test ties
 * the two together row by row, and the totals test counts the real table by owner, mode and raw
 * kind. The remaining tests check rules between a command's fields and how strictly names match.
 * The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "dispatch/command_table.h"

namespace lunso::dispatch {
namespace {

// Rows are filled by position, so the order of these fields must match the order of the values in
// kExpected. The pool and the argument keys are not part of a row; tests further down check those
// by rule.
struct Row {
  // Points at a string literal, which lives as long as the program, so a Row owns nothing.
  const char* name;
  // A plain number, which is why the tests cast the table's owner before comparing. The rows use 1
  // and 3 to 9; none uses 2.
  int owner;
  Mode mode;
  // Independent of the reply kind: put_version_parts takes a raw body and answers JSON, while
  // read_version_parts takes JSON and answers raw bytes.
  BodyKind body;
  ReplyKind reply;
};

// Every command as the interface's contract lists it, one row each.
const Row kExpected[] = {
    {"app_instance_id", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"app_window_labels", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"boot_elapsed", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"boot_shown", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"close_app_window", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"desktop_capabilities", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"desktop_os", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"focus_app_window", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"keep_app_window_open", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"open_app_window", 1, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"quit_app", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"set_window_route", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"show_screen", 1, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"close_workspace", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"create_workspace", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"forget_workspace", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"list_recent_workspaces", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"open_picked_workspace", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"open_vault_folder", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"open_workspace", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"pick_vault_folder", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"pick_workspace_folder", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"pick_workspace_location", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"prune_version_parts", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"put_version_parts", 3, Mode::Async, BodyKind::Raw, ReplyKind::Json},
    {"read_version_parts", 3, Mode::Async, BodyKind::Json, ReplyKind::Raw},
    {"read_wiki_pages", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"relocate_vault", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"remove_restore_temps", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"reveal_kept_copy", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"stat_wiki_pages", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"vault_status", 3, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"version_parts_missing", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"write_wiki_page", 3, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"add_opened_to_workspace", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"attach_clipboard", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"attach_dropped", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"attach_pending", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"check_attachments", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"copy_workspace_file", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"create_workspace_drawing", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"create_workspace_folder", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"create_workspace_note", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"delete_workspace_entry", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"drop_note_images", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"find_workspace_files", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"find_workspace_notes", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"import_dropped", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"list_tree_folder", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"list_workspace", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"list_workspace_files", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"list_workspace_notes", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"move_workspace_entry", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"paste_workspace_files", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"pick_attachments", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"pick_note_files", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"read_dropped_image", 4, Mode::Sync, BodyKind::Json, ReplyKind::Raw},
    {"read_workspace_document", 4, Mode::Sync, BodyKind::Json, ReplyKind::Raw},
    {"read_workspace_file", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"read_workspace_image", 4, Mode::Sync, BodyKind::Json, ReplyKind::Raw},
    {"read_workspace_pdf", 4, Mode::Sync, BodyKind::Json, ReplyKind::Raw},
    {"rename_workspace_entry", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"reveal_wiki_entry", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"reveal_workspace_entry", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"save_pasted_image", 4, Mode::Sync, BodyKind::Raw, ReplyKind::Json},
    {"search_workspace", 4, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"stage_pasted", 4, Mode::Sync, BodyKind::Raw, ReplyKind::Json},
    {"workspace_file_stamp", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"workspace_image_limit", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"write_workspace_document", 4, Mode::Sync, BodyKind::Raw, ReplyKind::Json},
    {"write_workspace_text", 4, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"agent_chat_holder", 5, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"agent_claim_chat", 5, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"agent_deepseek_key", 5, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"agent_login_cancel", 5, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"agent_login_code", 5, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"agent_login_start", 5, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"agent_logout", 5, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"agent_opencode_fork", 5, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"agent_opencode_key", 5, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"agent_path_settled", 5, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"agent_providers", 5, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"agent_start", 5, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"agent_stop", 5, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"agent_stop_all", 5, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"agent_write", 5, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"agent_mcp_bridge", 6, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"mcp_ready", 6, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"mcp_reply", 6, Mode::Sync, BodyKind::Json, ReplyKind::Json},  // what must wait goes on off the main thread
    {"media_relay", 6, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"oauth_cancel", 6, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"oauth_finish", 6, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"oauth_listen", 6, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"oauth_wait", 6, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"youtube_relay", 6, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"web_bookmark_capture", 7, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"web_bookmark_scroll", 7, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"web_close", 7, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"web_go", 7, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"web_open", 7, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"web_open_file", 7, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"web_place", 7, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"web_reveal_download", 7, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"web_save", 7, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"open_opened_folder", 8, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"read_clipboard_png", 8, Mode::Async, BodyKind::Json, ReplyKind::Raw},
    {"read_clipboard_text", 8, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"read_system_font", 8, Mode::Async, BodyKind::Json, ReplyKind::Raw},
    {"spell_check", 8, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"spell_suggest", 8, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"system_cjk_fonts", 8, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"take_opened_files", 8, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"app_restart", 9, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"update_check", 9, Mode::Async, BodyKind::Json, ReplyKind::Json},
    {"update_restart", 9, Mode::Sync, BodyKind::Json, ReplyKind::Json},
    {"update_state", 9, Mode::Sync, BodyKind::Json, ReplyKind::Json},
};

// A new command needs a row in kExpected and new figures in TotalsPerOwner besides its entry in
// the table; with one of them left out, a test fails.
TEST(CommandTable, EveryListedCommandHasItsOwnerModeAndKinds) {
  // The loop below only proves that each row is in the table. These two sizes supply the other
  // direction: 116 distinct rows, all found in a table of 116 entries, leave no room for a command
  // that the contract does not list.
  ASSERT_EQ(std::size(kExpected), kCommandCount);
  ASSERT_EQ(commands().size(), kCommandCount);
  for (const Row& row : kExpected) {
    // Adds the command's name to each failure message of this pass; without it a failed mode or
    // kind would not say which row it belongs to.
    SCOPED_TRACE(row.name);
    const CommandInfo* info = find_command(row.name);
    // Fatal, unlike the checks after it, because they read through the pointer. The first missing
    // command therefore ends the whole test, and later rows are not looked at.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, row.name);
    EXPECT_EQ(static_cast<int>(info->owner), row.owner);
    EXPECT_EQ(info->mode, row.mode);
    EXPECT_EQ(info->body, row.body);
    EXPECT_EQ(info->reply, row.reply);
  }
}

// Changing a command's mode moves one count from one side of its owner's pair to the other.
// Turning quit_app asynchronous, for instance, would make owner 1 read 11/2 instead of 12/1.
TEST(CommandTable, TotalsPerOwner) {
  // Synchronous / asynchronous per owner: 1: 12/1, 3: 10/11, 4: 20/17, 5: 7/8, 6: 8/1,
  // 7: 4/5, 8: 1/7, 9: 3/1.
  const std::map<int, std::pair<int, int>> expected = {{1, {12, 1}}, {3, {10, 11}}, {4, {20, 17}}, {5, {7, 8}},
                                                       {6, {8, 1}},  {7, {4, 5}},   {8, {1, 7}},   {9, {3, 1}}};
  // Same shape as the expected map, with the synchronous count first and the asynchronous count
  // second.
  std::map<int, std::pair<int, int>> seen;
  int raw_bodies = 0;
  int raw_replies = 0;
  for (const CommandInfo& info : commands()) {
    // operator[] creates the pair as 0/0 the first time an owner turns up, so owners need no list
    // of their own here.
    auto& counts = seen[static_cast<int>(info.owner)];
    (info.mode == Mode::Sync ? counts.first : counts.second) += 1;
    // The comparison yields false or true, which adds 0 or 1.
    raw_bodies += info.body == BodyKind::Raw;
    raw_replies += info.reply == ReplyKind::Raw;
  }
  // Compares whole maps, so an owner that appears only in the table, or has lost its last command,
  // fails just like a wrong count.
  EXPECT_EQ(seen, expected);
  // The four are put_version_parts, save_pasted_image, stage_pasted and write_workspace_document.
  EXPECT_EQ(raw_bodies, 4);
  // The seven are read_version_parts, read_dropped_image, read_workspace_document,
  // read_workspace_image, read_workspace_pdf, read_clipboard_png and read_system_font.
  EXPECT_EQ(raw_replies, 7);
}

// Checks two implications: a command on the blocking pool is asynchronous, and a command that
// waits is on the blocking pool. Together they force a waiting command to be asynchronous, since a
// synchronous one runs on the thread that dispatched it and would hold that up.
TEST(CommandTable, CommandsThatWaitRunOnTheBlockingPool) {
  for (const CommandInfo& info : commands()) {
    const std::string_view name = info.name;
    // One direction only: an asynchronous command may also sit on the worker pool, as
    // list_workspace does at the end of this test.
    if (info.pool == Pool::Blocking) {
      EXPECT_EQ(info.mode, Mode::Async) << name;
    }
    // The user, a child process, a socket or the main thread may keep these for seconds.
    const bool waits = name.starts_with("pick_") || (name.starts_with("web_") && info.mode == Mode::Async) ||
                       name.starts_with("read_clipboard_") || name == "agent_start" || name == "oauth_wait" ||
                       name == "update_check" || name == "open_app_window" ||
                       name == "system_cjk_fonts";
    // Commands outside the condition are not judged, so one may use the blocking pool without
    // being named here. The prefixes also cover future names: a new pick_ command is held to the
    // rule at once, while a web_ command is held to it only when asynchronous, so web_open counts
    // and web_go does not.
    if (waits) {
      EXPECT_EQ(info.pool, Pool::Blocking) << name;
    }
  }
  // Guards against a table that puts everything asynchronous on the blocking pool, which the loop
  // above would accept.
  EXPECT_EQ(find_command("list_workspace")->pool, Pool::Worker);
}

// A raw call carries bytes where other calls carry a JSON object, so there is nowhere to look up a
// key. Small extra values can travel in headers instead, as the stage_pasted handler in the
// dispatcher tests reads one.
TEST(CommandTable, RawBodyCommandsTakeNoJsonArguments) {
  for (const CommandInfo& info : commands()) {
    if (info.body == BodyKind::Raw) {
      EXPECT_EQ(info.arg_count(), 0u) << info.name;
    }
  }
}

// Lookup must not trim, fold case, accept a prefix or stop at a NUL. Most cases are near misses of
// one real name, so a failure points at the kind of looseness that crept in.
TEST(CommandTable, NamesMatchOnlyWholeAndExact) {
  struct Case {
    // A std::string rather than a char pointer, because one case has a NUL inside and a pointer
    // would lose everything from there on.
    std::string name;
    bool found;
  };
  // The lengths probe both ends of the range. The shortest name has 6 bytes and the longest 24, so
  // the runs of 5 and 25 letters fall just outside. The last case has the same length as web_go
  // and differs only in its final byte, so matching on length and first letters is not enough. The
  // case with 13 bytes is the 12 of vault_status plus the NUL.
  const Case cases[] = {
      {"web_go", true},                     // shortest
      {"create_workspace_drawing", true},   // longest
      {"write_workspace_document", true},
      {"vault_status", true},
      {"vault_status ", false},             // trailing blank
      {" vault_status", false},
      {"Vault_status", false},              // letter case
      {"VAULT_STATUS", false},
      {"vault-status", false},              // hyphen for underscore
      {"", false},
      {"vault", false},
      {"vault_statu", false},               // prefix
      {"vault_statuses", false},
      {"create_workspace_drawings", false}, // 25 bytes
      {std::string(25, 'a'), false},
      {std::string(5, 'a'), false},
      {std::string("vault_status\0", 13), false},  // NUL inside
      {"plugin:window|close", false},
      {"web_gp", false},
  };
  for (const Case& c : cases) {
    // The quotes in the message make a leading or trailing blank visible.
    EXPECT_EQ(find_command(c.name) != nullptr, c.found) << '"' << c.name << '"';
  }
}

// Two parameters with the same key would both read the same value of the JSON object, so neither
// could be given its own.
TEST(CommandTable, ArgumentKeysAreDistinctPerCommand) {
  for (const CommandInfo& info : commands()) {
    // Fresh for each command, because different commands may well use the same key.
    std::set<std::string_view> keys;
    // insert reports false in second when the key was already there, so the failure names the
    // repeated key itself and not just the command.
    for (const Param& a : info.sent_args()) EXPECT_TRUE(keys.insert(a.key).second) << info.name << " " << a.key;
  }
}

} // namespace
} // namespace lunso::dispatch
