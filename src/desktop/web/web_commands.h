#pragma once
// The web tab commands as the interface calls them.
#include "desktop/web/downloads.h"
#include "desktop/web/tab_host.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::web {

// The web tab, saved page and bookmark commands, each over the tab host `make_host` makes;
// without one no window can take a tab and no tab exists. "web_reveal_download" shows a
// downloaded file through `reveal` (the file manager).
void register_commands(dispatch::Dispatcher& dispatcher, TabHostFactory make_host, Reveal reveal = {});

} // namespace lunso::web
