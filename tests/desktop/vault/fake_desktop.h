#pragma once
// A folder dialog and opener that answer as told and record what they were asked.
#include <functional>
#include <string>
#include <vector>

#include "desktop/vault/desktop.h"

namespace lunso::testing {

class FakeDesktop : public vault::Desktop {
 public:
  using Pick = std::expected<std::optional<std::string>, std::string>;

  std::expected<std::optional<std::string>, std::string> pick_folder(const std::string& start) override {
    starts.push_back(start);
    if (while_open) while_open();
    return next_pick;
  }
  std::expected<void, std::string> open_path(const std::string& path) override {
    opened.push_back(path);
    if (open_error) return std::unexpected(*open_error);
    return {};
  }
  std::expected<void, std::string> reveal_path(const std::string& path) override {
    revealed.push_back(path);
    if (reveal_error) return std::unexpected(*reveal_error);
    return {};
  }

  Pick next_pick = std::optional<std::string>();  // cancelled
  std::function<void()> while_open;               // runs while the dialog is "open"
  std::optional<std::string> open_error;
  std::optional<std::string> reveal_error;
  std::vector<std::string> starts;
  std::vector<std::string> opened;
  std::vector<std::string> revealed;
};

} // namespace lunso::testing
