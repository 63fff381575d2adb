/*
 * Connects command names to the functions that do the work. A handler takes its arguments, calls
 * one function and turns the result into a Reply, where an error text becomes a rejection. Most
 * handlers go through with_state, which looks VaultState up first; the four for version parts use
 * only the application data folder. OpenedAccess offers the same registry to the opened-files code
 * without a dispatcher, so it has to find the state and take the lock itself.
 */
#include "desktop/vault/vault_commands.h"

#include "dispatch/dispatcher.h"
#include "desktop/storage/file_versions.h"
#include "desktop/windows/opened.h"
#include "desktop/vault/folders.h"
#include "desktop/vault/registry.h"
#include "desktop/vault/vault_state.h"
#include "desktop/vault/wiki.h"

namespace lunso::vault {
namespace {

using dispatch::Args;
using dispatch::reject;
using shell::Reply;

// Takes the result by value so that the JSON can be moved into the reply instead of copied.
Reply json_reply(std::expected<base::Json, std::string> value) {
  if (!value) return reject(std::move(value.error()));
  return Reply(std::move(*value));
}

// Two failures end in a rejection here: the operation's own error, and a status that to_json
// cannot express.
Reply status_reply(const std::expected<VaultStatus, std::string>& status) {
  if (!status) return reject(status.error());
  return json_reply(to_json(*status));
}

// For operations that have nothing to return: success is answered with null.
Reply null_or_error(const std::expected<void, std::string>& result) {
  if (!result) return reject(result.error());
  return dispatch::null_reply();
}

// Null means that the user cancelled, which is not an error. A chosen path can still be rejected
// when path_json cannot express it.
Reply picked_path_reply(const std::expected<std::optional<std::string>, std::string>& picked) {
  if (!picked) return reject(picked.error());
  if (!*picked) return dispatch::null_reply();
  return json_reply(path_json(**picked));
}

// A missing entry becomes null and is not skipped, so positions are kept: "a", nothing, "b" gives
// ["a", null, "b"].
base::Json optional_texts(const std::vector<std::optional<std::string>>& entries) {
  base::Json out = base::Json::array();
  for (const auto& entry : entries) out.push_back(entry ? base::Json(*entry) : base::Json(nullptr));
  return out;
}

// Registers a handler that first looks up VaultState.
template <typename Fn>
void with_state(dispatch::Dispatcher& dispatcher, std::string_view name, Fn fn) {
  // The lookup runs at each call and not at registration, because the state is registered later.
  // It also comes before any argument is read, so a missing state is reported ahead of a missing
  // argument.
  dispatcher.register_handler(name, [fn = std::move(fn)](Args& args) -> Reply {
    auto state = args.state<VaultState>("state");
    if (!state) return reject(state.error());
    return fn(args, **state);
  });
}

// Keeps only a reference to the application handle, which must therefore outlive this object. Both
// methods look the state up anew, so the object may be created before the state is registered.
class OpenedAccess : public opened::VaultAccess {
 public:
  explicit OpenedAccess(shell::AppHandle& app) : m_app(app) {}

  std::vector<std::string> known_workspaces() override {
    auto state = m_app.state().get<VaultState>();
    // The return type has no room for an error, so a missing state looks the same as having no
    // workspaces.
    if (!state) return {};
    auto lock = state->lock();
    return state->known_workspaces();
  }

  std::expected<base::Json, std::string> open_dir(std::string_view folder) override {
    auto state = m_app.state().get<VaultState>();
    // There is no Args object to ask for the command name here, so it is written out for the error
    // text.
    if (!state) return std::unexpected(dispatch::state_missing_text("state", "open_opened_folder"));
    auto lock = state->lock();
    // The qualifier is needed: a plain open_dir would find this member function and not the
    // registry's. The registry's version takes no lock, hence the one above.
    auto status = vault::open_dir(*state, folder);
    if (!status) return std::unexpected(status.error());
    return to_json(*status);
  }

 private:
  shell::AppHandle& m_app;
};

} // namespace

// The handlers outlive this call, so what they need is captured by value: the shared pointers to
// the desktop and to the data folder result.
void register_commands(dispatch::Dispatcher& dispatcher, CommandContext context) {
  auto desktop = context.desktop;
  // One result shared by four handlers. An error in it does not stop registration; each of those
  // handlers rejects with it when called.
  auto app_data = std::make_shared<const std::expected<std::string, std::string>>(std::move(context.app_data_dir));

  // Registry (synchronous unless marked).
  with_state(dispatcher, "vault_status", [](Args&, VaultState& state) { return json_reply(to_json(vault_status(state))); });
  with_state(dispatcher, "open_workspace", [](Args& args, VaultState& state) {
    auto path = args.get<std::string>("path");
    if (!path) return reject(path.error());
    return status_reply(open_workspace(state, *path));
  });
  with_state(dispatcher, "create_workspace", [](Args& args, VaultState& state) {
    auto name = args.get<std::string>("name");
    if (!name) return reject(name.error());
    auto in_picked = args.get<bool>("inPicked");
    if (!in_picked) return reject(in_picked.error());
    // The flag only selects the base folder. With true and no earlier pick_workspace_location, the
    // answer is "notPicked".
    return status_reply(
        create_workspace(state, *name, *in_picked ? CreateIn::PickedLocation : CreateIn::SourcesRoot));
  });
  with_state(dispatcher, "forget_workspace", [](Args& args, VaultState& state) {
    auto path = args.get<std::string>("path");
    if (!path) return reject(path.error());
    return null_or_error(forget_workspace(state, *path));
  });
  with_state(dispatcher, "close_workspace", [](Args&, VaultState& state) { return null_or_error(close_workspace(state)); });
  with_state(dispatcher, "open_picked_workspace",
             [](Args&, VaultState& state) { return status_reply(open_picked_workspace(state)); });
  with_state(dispatcher, "list_recent_workspaces", [](Args&, VaultState& state) {
    base::Json out = base::Json::array();
    for (const RecentWorkspace& entry : list_recent_workspaces(state)) {
      auto item = to_json(entry);
      // One path that cannot be expressed rejects the whole list; no shortened list is returned.
      if (!item) return reject(item.error());
      out.push_back(std::move(*item));
    }
    return Reply(std::move(out));
  });
  // Asynchronous: the dialog is waited for on the worker.
  with_state(dispatcher, "pick_workspace_location", [desktop](Args& args, VaultState& state) {
    // Without a dialog the command stays registered and rejects when called, before the stored
    // pick is touched.
    if (!desktop) return reject(dispatch::state_missing_text("dialog", args.command()));
    return picked_path_reply(pick_workspace_location(state, *desktop));
  });
  with_state(dispatcher, "pick_workspace_folder", [desktop](Args& args, VaultState& state) {
    if (!desktop) return reject(dispatch::state_missing_text("dialog", args.command()));
    return picked_path_reply(pick_workspace_folder(state, *desktop));
  });
  with_state(dispatcher, "pick_vault_folder", [desktop](Args& args, VaultState& state) {
    if (!desktop) return reject(dispatch::state_missing_text("dialog", args.command()));
    auto preview = pick_vault_folder(state, *desktop);
    if (!preview) return reject(preview.error());
    // A cancelled dialog gives null and leaves roots picked earlier in place, so relocate_vault
    // would still use those.
    if (!*preview) return dispatch::null_reply();
    return json_reply(to_json(**preview));
  });
  with_state(dispatcher, "relocate_vault", [](Args& args, VaultState& state) {
    shell::AppHandle& app = args.app();
    // Capturing the handle by reference is enough because relocate_vault calls the function before
    // it returns and does not keep it. On an error it is not called at all.
    return null_or_error(relocate_vault(state, [&app] { app.restart(); }));
  });

  // Vault folders in the file manager (synchronous).
  with_state(dispatcher, "open_vault_folder", [desktop](Args& args, VaultState& state) {
    auto which = args.get<std::string>("which");
    if (!which) return reject(which.error());
    // Checked after the argument, so a call lacking both is rejected for the argument.
    if (!desktop) return reject(dispatch::state_missing_text("opener", args.command()));
    return null_or_error(open_vault_folder(state, *which, *desktop));
  });
  with_state(dispatcher, "reveal_kept_copy", [desktop](Args& args, VaultState& state) {
    auto name = args.get<std::string>("name");
    if (!name) return reject(name.error());
    if (!desktop) return reject(dispatch::state_missing_text("opener", args.command()));
    return null_or_error(reveal_kept_copy(state, *name, *desktop));
  });

  // Wiki pages (asynchronous).
  with_state(dispatcher, "read_wiki_pages", [](Args& args, VaultState& state) {
    auto pages = args.get<std::vector<dispatch::StringPair>>("pages");
    if (!pages) return reject(pages.error());
    return Reply(optional_texts(read_wiki_pages(state, *pages)));
  });
  with_state(dispatcher, "stat_wiki_pages", [](Args& args, VaultState& state) {
    auto pages = args.get<std::vector<dispatch::StringPair>>("pages");
    if (!pages) return reject(pages.error());
    return Reply(optional_texts(stat_wiki_pages(state, *pages)));
  });
  with_state(dispatcher, "write_wiki_page", [](Args& args, VaultState& state) {
    // The arguments are taken one by one and the first bad one decides the error, so nothing is
    // written unless all three are present.
    auto tree = args.get<std::string>("tree");
    if (!tree) return reject(tree.error());
    auto id = args.get<std::string>("id");
    if (!id) return reject(id.error());
    auto text = args.get<std::string>("text");
    if (!text) return reject(text.error());
    return null_or_error(write_wiki_page(state, *tree, *id, *text));
  });
  with_state(dispatcher, "remove_restore_temps", [](Args& args, VaultState& state) {
    auto temps = args.get<std::vector<dispatch::StringPair>>("temps");
    if (!temps) return reject(temps.error());
    base::Json out = base::Json::array();
    // The results become JSON booleans in the order in which they were returned.
    for (bool gone : remove_restore_temps(state, *temps)) out.push_back(gone);
    return Reply(std::move(out));
  });

  // File-version parts (asynchronous; they do not use the registry).
  dispatcher.register_handler("put_version_parts", [app_data](Args& args) -> Reply {
    // The parts arrive as the raw request body and not as a named argument; a call without such a
    // body is "invalid".
    const shell::Bytes* body = args.raw_body();
    if (!body) return reject("invalid");
    // One star reaches the shared result and tests it for an error; the second, in the call below,
    // reaches the folder path and is valid only after this test.
    if (!*app_data) return reject(app_data->error());
    return null_or_error(file_versions::put_parts(**app_data, *body));
  });
  dispatcher.register_handler("read_version_parts", [app_data](Args& args) -> Reply {
    auto hashes = args.get<std::vector<std::string>>("hashes");
    if (!hashes) return reject(hashes.error());
    if (!*app_data) return reject(app_data->error());
    auto bytes = file_versions::read_parts(**app_data, *hashes);
    if (!bytes) return reject(bytes.error());
    // The content is handed over as it is, while the two handlers below wrap their results in
    // JSON.
    return Reply(std::move(*bytes));
  });
  dispatcher.register_handler("version_parts_missing", [app_data](Args& args) -> Reply {
    auto hashes = args.get<std::vector<std::string>>("hashes");
    if (!hashes) return reject(hashes.error());
    if (!*app_data) return reject(app_data->error());
    auto missing = file_versions::missing_parts(**app_data, *hashes);
    if (!missing) return reject(missing.error());
    return Reply(base::Json(*missing));
  });
  dispatcher.register_handler("prune_version_parts", [app_data](Args& args) -> Reply {
    auto keep = args.get<std::vector<std::string>>("keep");
    if (!keep) return reject(keep.error());
    // The store is not touched until both the list and the data folder are known to be there.
    if (!*app_data) return reject(app_data->error());
    auto removed = file_versions::prune_parts(**app_data, *keep);
    if (!removed) return reject(removed.error());
    return Reply(base::Json(*removed));
  });
}

// Needs no VaultState yet; the handle must stay alive as long as the returned object is used.
std::shared_ptr<opened::VaultAccess> opened_access(shell::AppHandle& app) { return std::make_shared<OpenedAccess>(app); }

} // namespace lunso::vault
