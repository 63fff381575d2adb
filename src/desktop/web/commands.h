#pragma once
// The web tab commands as the interface calls them.
#include "desktop/web/tab_host.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::web {

// "web_open", "web_place", "web_go" and "web_close", each over the tab host `make_host` makes;
// without one no window can take a tab and no tab exists.
void register_commands(dispatch::Dispatcher& dispatcher, TabHostFactory make_host);

} // namespace lunso::web
