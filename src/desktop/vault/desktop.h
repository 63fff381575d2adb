#pragma once
// What the vault commands need of the desktop: the folder dialog and the opener. The real
// ones talk to GTK and the file manager; tests put a fake in their place.
#include <expected>
#include <optional>
#include <string>

namespace lunso::vault {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Shows the folder dialog starting at `start` (no title, file name or filter) and waits
  // until it closes; called from a worker thread and never under the registry lock. Nothing
  // when cancelled; the error text when the chosen entry cannot be made a local path.
  virtual std::expected<std::optional<std::string>, std::string> pick_folder(const std::string& start) = 0;

  // Hands the path to the desktop's default handler; the error text is passed on as it is.
  virtual std::expected<void, std::string> open_path(const std::string& path) = 0;

  // Shows the entry selected in the file manager; the error text is passed on as it is.
  virtual std::expected<void, std::string> reveal_path(const std::string& path) = 0;
};

} // namespace lunso::vault
