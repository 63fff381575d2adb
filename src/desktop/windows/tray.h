#pragma once
// The tray: an icon with a two-item menu that keeps the application reachable while "main" is
// hidden; a close of "main" that hides it instead (telling the user once where it went); and
// the one quit path that needs no help from the interface.
//
// This part holds no display code. It drives the window "main", events and exit through `Host`
// and shows the notice through a `Notifier`, so that tests can put fakes in their place. The
// binding to the running shell and the desktop's tray protocol (`tray::init`,
// `tray::on_window_event`, `tray::show`, `tray::quit_after_saving` on a `shell::App`) is in
// desktop/os/linux/windows/tray_sni.h.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/default_icon.h"
#include "desktop/windows/language.h"
#include "shell/types.h"

namespace lunso::tray {

inline constexpr std::string_view kIconId = "lunso";
inline constexpr std::string_view kTooltip = "Lunso";
inline constexpr std::string_view kNoticeTitle = "Lunso";
inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kQuitItem = "quit";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kQuitEvent = "app-quit";
// In the application data folder; its existence means the notice has been shown.
inline constexpr std::string_view kMarkerFile = "tray-hint.done";
// How long the interface has to save before the process ends anyway.
inline constexpr std::chrono::seconds kQuitWait{10};

using Status = std::expected<void, std::string>;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// What the desktop is asked to show. Built once; it never changes afterwards.
struct IconModel {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;  // in display order; no accelerators
  bool menu_on_left_click = false;
  std::optional<shell::Icon> icon;  // none: the desktop shows its own placeholder
};

// The model for one language's words and an optional picture.
IconModel icon_model(const language::Words& words, std::optional<shell::Icon> icon);

// The compiled-in picture as an owned RGBA image; none when the configuration has none or its
// bytes do not match its size.
std::optional<shell::Icon> icon_from(const config::Icon& icon);

// What the desktop reports about the icon itself. A tray host reports a left click (on release)
// as the item's primary activation; a middle click as the secondary one; a right click as a
// request for the context menu.
enum class IconEvent { LeftClick, MiddleClick, RightClick, Scroll };

// The texts for the current environment, read anew at each call.
language::Words words();

enum class WindowRequest { Unminimize, Show, Focus, Hide };

// What the tray needs of the running application.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool has_window(std::string_view label) = 0;
  virtual Status request(std::string_view label, WindowRequest request) = 0;
  // Sends `event` with a null payload to the window with that label only; an error when nothing
  // can receive it.
  virtual Status emit_to(std::string_view label, std::string_view event) = 0;
  // Ends the main loop; the exit steps run, then the process ends with `status`. Any thread.
  virtual void exit(int status) = 0;
};

// Shows a desktop notification (title, body).
using Notifier = std::function<Status(const std::string& title, const std::string& body)>;
// The application data folder; none when it cannot be resolved.
using DataDir = std::function<std::optional<std::filesystem::path>()>;

// Brings "main" back: unminimize, show and focus, in that order, each failure ignored. Nothing
// when there is no "main".
void show(Host& host);

// A close request of "main" becomes a hide: prevents the close and hides the window. Answers
// whether it did; every other window and event is left alone.
bool hide_on_close(Host& host, std::string_view label, shell::WindowEvent& event);

// The notice, once per user: when the marker is missing from `data_dir`, writes it (never
// creating the folder) and shows the notice in the current language. Failures are ignored; a
// marker that cannot be written means the notice comes again next time.
void notice_once(const std::optional<std::filesystem::path>& data_dir, const Notifier& notify);

// Starts an unnamed thread that sleeps `wait` and then asks `host` to exit with status 0. Nobody
// waits for it. When no thread can be started the exit is asked for at once.
void quit_after_saving(std::shared_ptr<Host> host, std::chrono::milliseconds wait = kQuitWait);

// The quit item: "app-quit" to "main" and the quit timer; when the event cannot be sent, exit
// at once with status 0.
void quit(const std::shared_ptr<Host>& host, std::chrono::milliseconds wait = kQuitWait);

// The tray's state for the life of the process: the model with the menu texts of the start-up
// language, and the handlers of the icon, its menu and window events. Main thread only.
class Tray {
 public:
  struct Settings {
    DataDir data_dir;
    Notifier notify;
    std::optional<shell::Icon> icon;
    std::chrono::milliseconds quit_wait = kQuitWait;
  };

  // Fixes the menu texts from the language of this moment.
  Tray(std::shared_ptr<Host> host, Settings settings);

  const IconModel& model() const { return m_model; }

  void on_menu(std::string_view item_id);
  void on_icon(IconEvent event);
  void on_window_event(std::string_view label, shell::WindowEvent& event);
  void show();

 private:
  std::shared_ptr<Host> m_host;
  Settings m_settings;
  IconModel m_model;
};

} // namespace lunso::tray
