#pragma once
// The tray on a Linux desktop. The icon is a StatusNotifierItem offered on the session bus
// (the tray host reads its id, tooltip, picture and menu, and calls it back on clicks), its
// menu is served by libdbusmenu-glib. Below it, the tray bound to the running shell: the
// entry points the application's set-up and hooks call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/windows/tray.h"
#include "shell/app.h"

namespace lunso::os {

class StatusNotifierItem {
 public:
  struct Handlers {
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(tray::IconEvent)> on_icon;
  };

  // The object paths of the item and of its menu on our bus connection.
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";

  // Builds the item and its menu and offers them to the tray host that is on the session bus
  // now, or to the one that comes later. Main thread; the handlers run there too. An error when
  // the item cannot be put on the bus; no session bus, or no tray host, is not one: the item
  // then simply is not seen.
  static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(const tray::IconModel& model,
                                                                               Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The bus name the item is offered under; empty without a session bus.
  const std::string& bus_name() const;

  // Waits, at most `limit`, until every message queued on the session bus connection (replies
  // to the host's calls among them) is written out. The process ends without running the bus's
  // own worker any further, so what is still queued then never reaches the host.
  void flush(std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// RGBA pixels as the item's pixmaps carry them: ARGB32 in network byte order (A, R, G, B).
std::vector<std::uint8_t> argb_from_rgba(std::span<const std::uint8_t> rgba);

} // namespace lunso::os

namespace lunso::tray {

struct TrayDeps {
  DataDir data_dir;   // where "tray-hint.done" lives
  Notifier notify;    // the notification plug-in's show; called on the blocking pool, so it may wait
  config::Icon icon;  // the default window icon; empty for none
};

// Builds the tray icon and its menu (texts fixed in the language of this moment) and keeps them
// for the life of the process. Main thread, once. An error when the icon or its menu cannot be
// built, or when a tray exists already.
std::expected<void, std::string> init(shell::App& app, TrayDeps deps);

// First in the window-event hook: a close request of "main" hides it instead, with the notice
// the first time. Never stops the hook.
void on_window_event(shell::App& app, const shell::Window& window, shell::WindowEvent& event);

// Brings "main" back (menu, left click, second launch). Main thread.
void show(shell::App& app);

// Starts the 10-second quit timer, after which the shell is asked to exit with status 0.
void quit_after_saving(shell::App& app);

// Last step before the process ends: what the tray still has to say on the session bus (the
// answer to the host's click on "Quit" above all) goes out, waiting two seconds at most.
void before_exit(shell::App& app);

} // namespace lunso::tray
