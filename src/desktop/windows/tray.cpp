/*
 * Keeps the process running behind a tray icon while "main" is hidden. `Tray` receives menu, icon
 * and window events and passes them to free functions that act through `Host`. A close request of
 * "main" is turned into a hide and may then lead to the one-time notice, guarded by a marker file
 * on disk. Quitting first tells the interface and then lets a detached timer end the process.
 */
#include "desktop/windows/tray.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "base/log.h"

namespace lunso::tray {

IconModel icon_model(const language::Words& words, std::optional<shell::Icon> icon) {
  IconModel model;
  model.id = std::string(kIconId);
  model.tooltip = std::string(kTooltip);
  model.menu = {
      MenuItem{std::string(kOpenItem), std::string(words.open), true},
      MenuItem{std::string(kQuitItem), std::string(words.quit), true},
  };
  model.menu_on_left_click = false;
  model.icon = std::move(icon);
  return model;
}

std::optional<shell::Icon> icon_from(const config::Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.empty()) return std::nullopt;
  // Widened to 64 bits before multiplying, so large sizes do not wrap in 32 bits. At four bytes
  // per pixel, a 32 by 32 picture must hold exactly 4096 bytes.
  const std::uint64_t expected = std::uint64_t{icon.width} * icon.height * 4;
  if (icon.rgba.size() != expected) return std::nullopt;
  shell::Icon out;
  out.width = icon.width;
  out.height = icon.height;
  out.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  return out;
}

language::Words words() { return language::words(); }

void show(Host& host) {
  if (!host.has_window(kMainLabel)) return;
  // Each request is worth making even when the one before it failed.
  (void)host.request(kMainLabel, WindowRequest::Unminimize);
  (void)host.request(kMainLabel, WindowRequest::Show);
  (void)host.request(kMainLabel, WindowRequest::Focus);
}

bool hide_on_close(Host& host, std::string_view label, shell::WindowEvent& event) {
  if (label != kMainLabel || event.kind() != shell::WindowEvent::Kind::CloseRequested) return false;
  // The close is prevented before the hide is asked for, and a failed hide still answers true: the
  // window then stays open.
  event.prevent_close();
  (void)host.request(kMainLabel, WindowRequest::Hide);
  return true;
}

namespace {

// Any entry that stat can see counts as the marker, whatever kind it is.
bool marker_present(const std::string& path) {
  // stat follows links, so a dangling link counts as missing; `write_marker` then fails on it
  // because of O_EXCL.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An empty file, created only where nothing is: a link planted at the name is not followed.
bool write_marker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

} // namespace

void notice_once(const std::optional<std::filesystem::path>& data_dir, const Notifier& notify) {
  if (!data_dir || data_dir->empty()) return;
  std::string path = (*data_dir / kMarkerFile).string();
  // c_str() would end at an embedded NUL and name a different file.
  if (path.find('\0') != std::string::npos) return;
  if (marker_present(path)) return;
  // The marker is written before the notice is shown, so a notice that fails is not tried again,
  // while a failed write does not hold the notice back.
  if (!write_marker(path)) base::log::warn("[tray] the notice marker could not be written");
  if (!notify) return;
  // The notice follows the environment of this moment, unlike the menu.
  language::Words now = words();
  auto shown = notify(std::string(kNoticeTitle), std::string(now.notice));
  if (!shown) base::log::warn("[tray] the notice could not be shown: " + shown.error());
}

void quit_after_saving(std::shared_ptr<Host> host, std::chrono::milliseconds wait) {
  try {
    // The thread holds its own shared_ptr, which keeps the host alive through the sleep even if
    // the caller lets go of it.
    std::thread([host, wait] {
      std::this_thread::sleep_for(wait);
      host->exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    // Without the timer a silent interface would leave the process running for good.
    base::log::warn(std::string("[tray] no quit timer, exiting now: ") + e.what());
    host->exit(0);
  }
}

void quit(const std::shared_ptr<Host>& host, std::chrono::milliseconds wait) {
  // The timer starts only once the event has been sent; without a receiver nothing would be saved,
  // so waiting is pointless.
  if (host->emit_to(kMainLabel, kQuitEvent)) {
    quit_after_saving(host, wait);
  } else {
    host->exit(0);
  }
}

Tray::Tray(std::shared_ptr<Host> host, Settings settings)
    : m_host(std::move(host)), m_settings(std::move(settings)) {
  language::Words start = language::words_for(language::system_language());
  m_model = icon_model(start, m_settings.icon);
}

void Tray::on_menu(std::string_view item_id) {
  if (item_id == kOpenItem) {
    show();
  } else if (item_id == kQuitItem) {
    quit(m_host, m_settings.quit_wait);
  }
}

void Tray::on_icon(IconEvent event) {
  if (event == IconEvent::LeftClick) show();
}

void Tray::on_window_event(std::string_view label, shell::WindowEvent& event) {
  // Only a close that was turned into a hide goes on to the notice; the data folder is resolved
  // anew each time.
  if (!hide_on_close(*m_host, label, event)) return;
  std::optional<std::filesystem::path> dir;
  if (m_settings.data_dir) dir = m_settings.data_dir();
  notice_once(dir, m_settings.notify);
}

void Tray::show() { tray::show(*m_host); }

} // namespace lunso::tray
