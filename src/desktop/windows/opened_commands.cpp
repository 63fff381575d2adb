// The command adapters of the opened files: argument taking, state lookup and reply.
#include "dispatch/dispatcher.h"
#include "desktop/windows/opened.h"

namespace lunso::opened {
namespace {

// Turns a command's result into the shell's reply: error text such as "notOpened" becomes a
// rejection, a value becomes the answer. Both are moved out of `result`.
shell::Reply to_reply(std::expected<Json, std::string> result) {
  if (!result) return dispatch::reject(std::move(result.error()));
  return shell::Reply(std::move(*result));
}

} // namespace

void register_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<VaultAccess> vault) {
  dispatcher.register_handler("take_opened_files", [vault](dispatch::Args& args) -> shell::Reply {
    // State is looked up on each call, not at registration, so a missing `Opened` rejects that one
    // call.
    auto opened = args.state<Opened>("opened");
    if (!opened) return dispatch::reject(opened.error());
    if (!vault) return dispatch::reject(dispatch::state_missing_text("vault", args.command()));
    return to_reply(take_opened_files(**opened, *vault));
  });
  dispatcher.register_handler("open_opened_folder", [vault](dispatch::Args& args) -> shell::Reply {
    // The key is read before any state, so a call without a usable one is rejected before a folder
    // is opened.
    auto key = args.get<std::string>("key");
    if (!key) return dispatch::reject(key.error());
    auto opened = args.state<Opened>("opened");
    if (!opened) return dispatch::reject(opened.error());
    if (!vault) return dispatch::reject(dispatch::state_missing_text("vault", args.command()));
    return to_reply(open_opened_folder(**opened, *vault, *key));
  });
}

} // namespace lunso::opened
