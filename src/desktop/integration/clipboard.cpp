/*
 * Registers two handlers that answer the clipboard's image as raw bytes and its text as JSON; each
 * shares ownership of the clipboard, so it lives as long as they do.
 */
#include "desktop/integration/clipboard.h"

#include "dispatch/dispatcher.h"

namespace lunso::clipboard {

void register_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<Clipboard> clipboard) {
  dispatcher.register_handler("read_clipboard_png", [clipboard](dispatch::Args&) -> shell::Reply {
    std::optional<std::vector<unsigned char>> png;
    if (clipboard) png = clipboard->png();
    return shell::Reply(png ? std::move(*png) : shell::Bytes());
  });
  dispatcher.register_handler("read_clipboard_text", [clipboard](dispatch::Args&) -> shell::Reply {
    std::optional<std::string> text;
    if (clipboard) text = clipboard->text();
    // Only absent text becomes null; empty text passes and is answered as "".
    if (!text) return dispatch::null_reply();
    return shell::Reply(shell::Json(std::move(*text)));
  });
}

} // namespace lunso::clipboard
