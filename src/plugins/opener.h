#pragma once
// The opener: hands an address or a path to the desktop's default handler and shows an item
// in the file manager. Pages reach it through "plugin:opener|open_url" (bound by the opener's
// address scope) and "plugin:opener|reveal_item_in_dir"; the program's own callers (vault
// folders, reveals of entries and downloads) open and reveal paths without the scope. Every
// error text is the desktop's own and is passed on as it is.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acl/opener_scope.h"
#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

// What the opener asks of the desktop. The real one uses GIO and D-Bus; tests record calls.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens the address with the desktop's default handler for its scheme or file type.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
  // Asks the file manager to show these file addresses selected.
  virtual std::expected<void, std::string> show_items(const std::vector<std::string>& uris) = 0;
};

// GIO's default handlers (g_app_info_launch_default_for_uri) and the file manager's
// org.freedesktop.FileManager1.ShowItems on the session bus. Usable from any thread; both
// wait for their answer (the bus call at most `limit`).
class DesktopLauncher : public Launcher {
 public:
  explicit DesktopLauncher(std::chrono::milliseconds limit = std::chrono::seconds(5)) : m_limit(limit) {}
  std::expected<void, std::string> open_uri(const std::string& uri) override;
  std::expected<void, std::string> show_items(const std::vector<std::string>& uris) override;

 private:
  std::chrono::milliseconds m_limit;
};

// The file address of an absolute path (any bytes), or the conversion's error text.
std::expected<std::string, std::string> file_uri(std::string_view path);

class Opener {
 public:
  Opener(acl::OpenerScope scope, std::shared_ptr<Launcher> launcher)
      : m_scope(std::move(scope)), m_launcher(std::move(launcher)) {}

  // A page's address: refused with "Not allowed to open url {}" unless the scope allows it.
  std::expected<void, std::string> open_url(std::string_view url) const;
  // The program's own: a path opened with its default handler (no scope).
  std::expected<void, std::string> open_path(std::string_view path) const;
  // Shows the item selected in the file manager; when the file manager cannot be asked, its
  // folder is opened instead.
  std::expected<void, std::string> reveal(std::string_view path) const;

  // "open_url" and "reveal_item_in_dir"; the work runs on the blocking pool.
  bool handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder) const;

 private:
  acl::OpenerScope m_scope;
  std::shared_ptr<Launcher> m_launcher;
};

// The page script: a click on a link to an "http", "https", "mailto" or "tel" address that
// would open a new window (target "_blank", or Ctrl or Shift held) goes to "open_url" instead.
std::string_view opener_page_script();

} // namespace lunso::shell::plugins
