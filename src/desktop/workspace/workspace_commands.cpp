/*
 * Binds command names to the functions that read, write, list and rearrange workspace files. Most
 * handlers are registered through one wrapper that checks the arguments and finds the vault before
 * the body runs; the body then calls a single module function and hands its result to a small
 * helper that shapes the reply. A failed result becomes a rejection carrying the module's own
 * error. The document writer and the image limit are registered directly, since one takes a raw
 * body and the other needs no vault.
 */
#include "desktop/workspace/workspace_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "dispatch/dispatcher.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"
#include "desktop/workspace/kinds.h"
#include "desktop/workspace/listing.h"
#include "desktop/workspace/read.h"
#include "desktop/workspace/replies.h"
#include "desktop/workspace/write.h"

namespace lunso::workspace {
namespace {

using dispatch::Args;
using dispatch::reject;
using shell::Reply;

Reply null_or_error(Result<void> result) {
  if (!result) return reject(std::move(result.error()));
  return dispatch::null_reply();
}

Reply text_or_error(Result<std::string> result) {
  if (!result) return reject(std::move(result.error()));
  return Reply(base::Json(std::move(*result)));
}

// The bytes go into the reply as they are, not wrapped in JSON as the text and path replies are.
Reply bytes_or_error(Result<Bytes> result) {
  if (!result) return reject(std::move(result.error()));
  return Reply(std::move(*result));
}

Reply paths_or_error(Result<std::vector<std::string>> result) {
  if (!result) return reject(std::move(result.error()));
  // Starting from an array keeps the reply an array even when no path was found.
  base::Json out = base::Json::array();
  for (std::string& path : *result) out.push_back(std::move(path));
  return Reply(std::move(out));
}

// Registers a handler that takes its declared arguments first (so a missing or mistyped one is
// rejected before anything else), then looks the vault registry up.
template <typename Fn>
void with_vault(dispatch::Dispatcher& dispatcher, std::string_view name, Fn fn) {
  dispatcher.register_handler(name, [fn = std::move(fn)](Args& args) -> Reply {
    // The handler bodies read their arguments without an error path of their own, so they rely on
    // this check having passed.
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    auto state = args.state<vault::VaultState>("state");
    if (!state) return reject(state.error());
    return fn(args, **state);
  });
}

// The registry of opened files, or null when none is registered (every "ext:" key is then unknown).
std::shared_ptr<opened::Opened> opened_files(const Args& args) { return args.app().state().get<opened::Opened>(); }

// An absent flag and one that cannot be read both count as false. Behind with_vault a mistyped
// declared flag has already been rejected, so there false means absent or really false.
bool flag_arg(const Args& args, std::string_view key) {
  auto value = args.optional<bool>(key);
  return value && value->value_or(false);
}

} // namespace

void register_commands(dispatch::Dispatcher& dispatcher, CommandContext context) {
  auto desktop = context.desktop;

  // Reading (synchronous).
  with_vault(dispatcher, "read_workspace_file", [](Args& args, vault::VaultState& vault) {
    // Kept in a local so that the registry outlives the call, which gets only a plain pointer;
    // that pointer is null when no registry is there.
    auto opened = opened_files(args);
    return text_or_error(read_workspace_file(vault, opened.get(), string_arg(args, "path")));
  });
  with_vault(dispatcher, "read_workspace_document", [](Args& args, vault::VaultState& vault) {
    auto opened = opened_files(args);
    return bytes_or_error(read_workspace_document(vault, opened.get(), string_arg(args, "path")));
  });
  with_vault(dispatcher, "read_workspace_pdf", [](Args& args, vault::VaultState& vault) {
    auto opened = opened_files(args);
    return bytes_or_error(read_workspace_pdf(vault, opened.get(), string_arg(args, "path")));
  });
  with_vault(dispatcher, "read_workspace_image", [](Args& args, vault::VaultState& vault) {
    auto opened = opened_files(args);
    return bytes_or_error(read_workspace_image(vault, opened.get(), string_arg(args, "path")));
  });
  dispatcher.register_handler("workspace_image_limit",
                              [](Args&) -> Reply { return Reply(base::Json(kImageLimit)); });
  with_vault(dispatcher, "workspace_file_stamp", [](Args& args, vault::VaultState& vault) {
    auto opened = opened_files(args);
    return json_or_error(workspace_file_stamp(vault, opened.get(), string_arg(args, "path")));
  });

  // Writing and creating (synchronous).
  with_vault(dispatcher, "write_workspace_text", [](Args& args, vault::VaultState& vault) {
    auto opened = opened_files(args);
    // Without "recreate" only an existing regular file is replaced. With it the file is only
    // created, and a name already taken answers "exists".
    return null_or_error(write_workspace_text(vault, opened.get(), string_arg(args, "path"),
                                              string_arg(args, "content"), flag_arg(args, "recreate")));
  });
  dispatcher.register_handler("write_workspace_document", [](Args& args) -> Reply {
    const shell::Bytes* body = args.raw_body();
    // The body is the document itself, so path and flag travel in headers. A call without a raw
    // body ends here, before the state is looked up.
    if (body == nullptr) return reject("invalid");
    auto state = args.state<vault::VaultState>("state");
    if (!state) return reject(state.error());
    // A missing header is not rejected here: it stays empty, and write_workspace_document treats
    // it as the empty path.
    std::optional<std::string> x_path;
    if (auto it = args.headers().find("x-path"); it != args.headers().end()) x_path = it->second;
    // Only the header's presence counts; its value is never read.
    const bool recreate = args.headers().contains("x-recreate");
    auto opened = opened_files(args);
    return null_or_error(write_workspace_document(**state, opened.get(), x_path, recreate, *body));
  });
  const std::pair<std::string_view, NewEntry> creators[] = {
      {"create_workspace_note", NewEntry::Note},
      {"create_workspace_drawing", NewEntry::Drawing},
      {"create_workspace_folder", NewEntry::Folder},
  };
  for (const auto& [name, kind] : creators) {
    // The kind is captured by value because the table is gone once registration returns, while the
    // handlers stay. The reply carries the path really made: an accepted name "Plan" gives
    // "Plan.md" for a note, and "Plan.md" stays as it is.
    with_vault(dispatcher, name, [kind](Args& args, vault::VaultState& vault) {
      return text_or_error(create_workspace_entry(vault, string_arg(args, "dir"), string_arg(args, "name"), kind));
    });
  }

  // Listings (asynchronous: the walk runs on the task's worker).
  with_vault(dispatcher, "list_workspace", [](Args& args, vault::VaultState& vault) -> Reply {
    auto entries = list_workspace(vault, string_arg(args, "dir"));
    if (!entries) return reject(std::move(entries.error()));
    base::Json out = base::Json::array();
    for (const Entry& e : *entries) out.push_back(to_json(e));
    return Reply(std::move(out));
  });
  with_vault(dispatcher, "list_tree_folder", [](Args& args, vault::VaultState& vault) {
    return json_or_error(list_tree_folder(vault, string_arg(args, "dir"), flag_arg(args, "byTime")));
  });
  with_vault(dispatcher, "list_workspace_files", [](Args& args, vault::VaultState& vault) {
    // A failed read and an absent value both end up as no limit; a mistyped one was turned away by
    // with_vault.
    const std::optional<std::uint64_t> limit = args.optional<std::uint64_t>("limit").value_or(std::nullopt);
    const std::optional<std::string> dir = args.optional<std::string>("dir").value_or(std::nullopt);
    // The view points into the local string, which must live until the call returns. An absent
    // folder stays distinct from an empty one.
    return json_or_error(list_workspace_files(vault, limit, dir ? std::optional<std::string_view>(*dir) : std::nullopt));
  });
  with_vault(dispatcher, "list_workspace_notes", [](Args& args, vault::VaultState& vault) {
    return paths_or_error(list_workspace_notes(vault, flag_arg(args, "files")));
  });
  with_vault(dispatcher, "find_workspace_notes", [](Args& args, vault::VaultState& vault) {
    return paths_or_error(find_workspace_notes(vault, string_arg(args, "name"), flag_arg(args, "files")));
  });

  // Entry operations: rename, move and reveal synchronous; delete and copy asynchronous.
  with_vault(dispatcher, "rename_workspace_entry", [](Args& args, vault::VaultState& vault) {
    return text_or_error(rename_workspace_entry(vault, string_arg(args, "path"), string_arg(args, "name")));
  });
  with_vault(dispatcher, "move_workspace_entry", [](Args& args, vault::VaultState& vault) {
    return text_or_error(move_workspace_entry(vault, string_arg(args, "path"), string_arg(args, "dir")));
  });
  // Each handler that captures the desktop shares ownership of it, so it lives as long as they do.
  with_vault(dispatcher, "delete_workspace_entry", [desktop](Args& args, vault::VaultState& vault) {
    // Tested at the call, not at registration: the command exists without a desktop, and argument
    // or vault errors are reported first. The text names the part this command needs, though one
    // object serves trash, opener and clipboard.
    if (!desktop) return reject(dispatch::state_missing_text("trash", args.command()));
    return text_or_error(delete_workspace_entry(vault, *desktop, string_arg(args, "path")));
  });
  with_vault(dispatcher, "reveal_workspace_entry", [desktop](Args& args, vault::VaultState& vault) {
    if (!desktop) return reject(dispatch::state_missing_text("opener", args.command()));
    return null_or_error(reveal_workspace_entry(vault, *desktop, string_arg(args, "path")));
  });
  with_vault(dispatcher, "reveal_wiki_entry", [desktop](Args& args, vault::VaultState& vault) {
    if (!desktop) return reject(dispatch::state_missing_text("opener", args.command()));
    return null_or_error(reveal_wiki_entry(vault, *desktop, string_arg(args, "path")));
  });
  with_vault(dispatcher, "copy_workspace_file", [desktop](Args& args, vault::VaultState& vault) {
    if (!desktop) return reject(dispatch::state_missing_text("clipboard", args.command()));
    // Copying also accepts files known only to the opened registry, which rename, move, delete and
    // reveal are not given.
    auto opened = opened_files(args);
    return null_or_error(copy_workspace_file(vault, opened.get(), *desktop, string_arg(args, "path")));
  });
}

} // namespace lunso::workspace
