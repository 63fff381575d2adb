#pragma once
// The spell-check commands. There is no spelling engine on this platform: both accept their
// arguments and find nothing.
namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::spell {

// "spell_check" {"text", "languages"} and "spell_suggest" {"word", "languages"}: "[]".
void register_commands(dispatch::Dispatcher& dispatcher);

} // namespace lunso::spell
