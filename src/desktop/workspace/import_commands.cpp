// The command adapters of importing, note media, attachments and pastes: argument taking, state
// lookup and the reply. The work is done by the module functions.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/dispatcher.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/vault_state.h"
#include "desktop/workspace/attachments.h"
#include "desktop/workspace/import.h"
#include "desktop/workspace/note_media.h"
#include "desktop/workspace/paste.h"
#include "desktop/workspace/replies.h"

namespace lunso::workspace {
namespace {

using dispatch::Args;
using dispatch::reject;
using shell::Reply;

// A null answer for an empty optional (a cancelled dialog, a clipboard without files).
template <typename T>
Reply json_or_null(Result<std::optional<T>> result) {
  if (!result) return reject(std::move(result.error()));
  if (!*result) return dispatch::null_reply();
  return Reply(to_json(**result));
}

std::vector<std::string> strings_arg(const Args& args, std::string_view key) {
  return args.get<std::vector<std::string>>(key).value_or(std::vector<std::string>{});
}

std::optional<std::string> optional_string(const Args& args, std::string_view key) {
  return args.optional<std::string>(key).value_or(std::nullopt);
}

// The shared state a command uses, looked up at its call.
struct States {
  std::shared_ptr<vault::VaultState> vault;
  std::shared_ptr<Drops> drops;
  std::shared_ptr<PendingAttachments> pending;
};

enum Needs : unsigned { kVault = 1, kDrops = 2, kPending = 4 };

// Registers a handler that takes its declared arguments first (so a missing or mistyped one is
// rejected before anything else), then looks up the shared state it needs.
template <typename Fn>
void with_states(dispatch::Dispatcher& dispatcher, std::string_view name, unsigned needs, Fn fn) {
  dispatcher.register_handler(name, [needs, fn = std::move(fn)](Args& args) -> Reply {
    if (auto error = dispatch::take_declared_args(args)) return reject(std::move(*error));
    States states;
    if (needs & kVault) {
      auto state = args.state<vault::VaultState>("state");
      if (!state) return reject(state.error());
      states.vault = *state;
    }
    if (needs & kDrops) {
      auto state = args.state<Drops>("drops");
      if (!state) return reject(state.error());
      states.drops = *state;
    }
    if (needs & kPending) {
      auto state = args.state<PendingAttachments>("pending");
      if (!state) return reject(state.error());
      states.pending = *state;
    }
    return fn(args, states);
  });
}

} // namespace

void register_import_commands(dispatch::Dispatcher& dispatcher, ImportContext context) {
  auto clipboard = context.clipboard;
  auto picker = context.picker;
  auto clock = context.clock;

  // Importing (asynchronous: the copies run on the task's worker).
  with_states(dispatcher, "import_dropped", kVault | kDrops, [](Args& args, States& s) {
    return json_or_error(import_dropped(*s.vault, *s.drops, string_arg(args, "dir"), strings_arg(args, "paths")));
  });
  with_states(dispatcher, "paste_workspace_files", kVault, [clipboard](Args& args, States& s) {
    if (!clipboard) return reject(dispatch::state_missing_text("clipboard", args.command()));
    return json_or_error(paste_workspace_files(*s.vault, *clipboard, string_arg(args, "dir")));
  });
  with_states(dispatcher, "add_opened_to_workspace", kVault, [](Args& args, States& s) -> Reply {
    auto opened = args.app().state().get<opened::Opened>();
    auto path = add_opened_to_workspace(*s.vault, opened.get(), string_arg(args, "key"));
    if (!path) return reject(std::move(path.error()));
    return Reply(base::Json(std::move(*path)));
  });

  // Note media (asynchronous; the copies go to the blocking pool).
  with_states(dispatcher, "pick_note_files", kVault, [picker](Args& args, States& s) {
    if (!picker) return reject(dispatch::state_missing_text("picker", args.command()));
    return json_or_null(
        pick_note_files(args.app(), *s.vault, *picker, string_arg(args, "kind"), optional_string(args, "note")));
  });
  with_states(dispatcher, "drop_note_images", kVault | kDrops, [](Args& args, States& s) {
    return json_or_error(drop_note_images(args.app(), *s.vault, *s.drops, strings_arg(args, "paths"),
                                          optional_string(args, "note")));
  });

  // Attachments: the checks of the pending list and the attach itself.
  with_states(dispatcher, "check_attachments", kVault | kPending, [](Args&, States& s) {
    return json_or_error(check_attachments(*s.vault, *s.pending));
  });
  with_states(dispatcher, "attach_dropped", kVault | kDrops | kPending, [](Args& args, States& s) {
    return json_or_error(attach_dropped(*s.vault, *s.drops, *s.pending, strings_arg(args, "paths")));
  });
  with_states(dispatcher, "attach_clipboard", kVault | kPending, [clipboard](Args& args, States& s) {
    if (!clipboard) return reject(dispatch::state_missing_text("clipboard", args.command()));
    return json_or_null(attach_clipboard(*s.vault, *clipboard, *s.pending, optional_string(args, "text")));
  });
  with_states(dispatcher, "pick_attachments", kVault | kPending, [picker](Args& args, States& s) {
    if (!picker) return reject(dispatch::state_missing_text("picker", args.command()));
    return json_or_null(pick_attachments(*s.vault, *picker, *s.pending));
  });
  with_states(dispatcher, "attach_pending", kVault | kPending, [clock](Args& args, States& s) {
    // The argument reader has already refused any other value.
    const OnConflict choice = parse_on_conflict(string_arg(args, "onConflict")).value_or(OnConflict::Cancel);
    shell::AppHandle& app = args.app();
    AttachHooks hooks;
    hooks.clock = clock;
    hooks.progress = [&app](const AttachProgress& progress) { app.emit(kProgressEvent, to_json(progress)); };
    return json_or_error(attach_pending(*s.vault, *s.pending, choice, hooks));
  });

  // Pasted files and images, and a dropped image (synchronous).
  with_states(dispatcher, "stage_pasted", kPending, [](Args& args, States& s) -> Reply {
    auto staged = stage_pasted(*s.pending, args.headers(), args.raw_body());
    if (!staged) return reject(std::move(staged.error()));
    return dispatch::null_reply();
  });
  with_states(dispatcher, "save_pasted_image", kVault, [](Args& args, States& s) -> Reply {
    auto path = save_pasted_image(*s.vault, args.headers(), args.raw_body());
    if (!path) return reject(std::move(path.error()));
    return Reply(base::Json(std::move(*path)));
  });
  with_states(dispatcher, "read_dropped_image", kDrops, [](Args& args, States& s) -> Reply {
    auto bytes = read_dropped_image(*s.drops, string_arg(args, "path"));
    if (!bytes) return reject(std::move(bytes.error()));
    return Reply(std::move(*bytes));
  });
}

} // namespace lunso::workspace
