#include "desktop/integration/spell.h"

#include "dispatch/dispatcher.h"

namespace lunso::spell {
namespace {

// Reads the two arguments in order (the second is not read when the first is refused) and
// answers an empty list.
dispatch::Handler nothing_found(std::string first) {
  return [first = std::move(first)](dispatch::Args& args) -> shell::Reply {
    if (auto value = args.get<std::string>(first); !value) return dispatch::reject(value.error());
    if (auto languages = args.get<std::vector<std::string>>("languages"); !languages) {
      return dispatch::reject(languages.error());
    }
    return shell::Reply(shell::Json::array());
  };
}

} // namespace

void register_commands(dispatch::Dispatcher& dispatcher) {
  dispatcher.register_handler("spell_check", nothing_found("text"));
  dispatcher.register_handler("spell_suggest", nothing_found("word"));
}

} // namespace lunso::spell
