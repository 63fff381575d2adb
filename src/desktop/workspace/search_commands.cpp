// The command adapters of full-text search and finding files: argument taking, state
// lookup and the reply.
#include "dispatch/dispatcher.h"
#include "desktop/vault/vault_state.h"
#include "desktop/workspace/find.h"
#include "desktop/workspace/search.h"

namespace lunso::workspace {

// Wires the two search commands into the dispatcher. Each handler takes its arguments one by one,
// then looks up the vault state, runs the search function and turns its result into JSON. The
// first step that fails ends the call with its own error, so a bad argument is reported before a
// missing state.
void register_search_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.register_handler("search_workspace", [](dispatch::Args& args) -> shell::Reply {
    auto terms = args.get<std::vector<std::string>>("terms");
    if (!terms) return dispatch::reject(std::move(terms.error()));
    // Two layers: the outer result holds a failed read, the inner optional is empty when no limit
    // was given and is passed on that way.
    auto limit = args.optional<std::uint64_t>("limit");
    if (!limit) return dispatch::reject(std::move(limit.error()));
    auto state = args.state<vault::VaultState>("state");
    if (!state) return dispatch::reject(std::move(state.error()));
    auto searched = search_workspace(**state, *terms, *limit);
    if (!searched) return dispatch::reject(std::move(searched.error()));
    return shell::Reply(to_json(*searched));
  });
  dispatcher.register_handler("find_workspace_files", [](dispatch::Args& args) -> shell::Reply {
    auto forms = args.get<std::vector<std::string>>("forms");
    if (!forms) return dispatch::reject(std::move(forms.error()));
    auto limit = args.optional<std::uint64_t>("limit");
    if (!limit) return dispatch::reject(std::move(limit.error()));
    auto state = args.state<vault::VaultState>("state");
    if (!state) return dispatch::reject(std::move(state.error()));
    // Unlike the text search, this one also gets the label of the calling window.
    auto found = find_workspace_files(**state, args.window_label(), *forms, *limit);
    if (!found) return dispatch::reject(std::move(found.error()));
    return shell::Reply(to_json(*found));
  });
}

} // namespace lunso::workspace
