#pragma once
// The system clipboard as the rest of the program sees it, and the two reading commands.
// The real clipboard is the Linux layer's (os/linux/integration/clipboard_gtk.h); tests put a fake in
// its place.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/integration/paste_probe.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::clipboard {

// Every operation blocks for at most the clipboard's time limit and may be called from any
// thread. Running out of time gives the ordinary "nothing"; only the write fails ("clipboard").
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's image, encoded anew as PNG.
  virtual std::optional<std::vector<unsigned char>> png() = 0;
  // Its text; an empty text is an empty text, not none.
  virtual std::optional<std::string> text() = 0;
  // The local paths of the files on it, in order.
  virtual std::vector<std::string> files() = 0;
  // Whether the web engine's own paste may read it (probe_paste); running out of time is a
  // failed probe.
  virtual PasteProbe paste_probe() = 0;
  // Puts the files on it as copied files, with `text` (else the paths) as the text flavour.
  virtual std::expected<void, std::string> set_files(const std::vector<std::string>& paths,
                                                     const std::optional<std::string>& text) = 0;
};

// "read_clipboard_png" (raw bytes, empty for none) and "read_clipboard_text" (a string or null).
// Without a clipboard both answer nothing.
void register_commands(dispatch::Dispatcher& dispatcher, std::shared_ptr<Clipboard> clipboard);

} // namespace lunso::clipboard
