#pragma once
// Desktop notifications ("plugin:notification|…" and the tray's notice) through the desktop's
// notification service, org.freedesktop.Notifications on the session bus. Permission is always
// granted on this platform; nothing is scheduled, so the lists of pending and active
// notifications and of channels are empty.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "plugins/plugin_args.h"

namespace lunso::shell::plugins {

class Notifier {
 public:
  // `app_name` is the name the desktop shows as the sender.
  explicit Notifier(std::string app_name, std::chrono::milliseconds limit = std::chrono::seconds(5))
      : m_app_name(std::move(app_name)), m_limit(limit) {}
  virtual ~Notifier() = default;

  // Shows one notification; answers the desktop's id for it, or the error text. Waits for the
  // service (at most the limit), so call it off the main thread.
  virtual std::expected<std::uint32_t, std::string> show(const std::string& title, const std::string& body);

 private:
  std::string m_app_name;
  std::chrono::milliseconds m_limit;
};

class NotificationCommands {
 public:
  explicit NotificationCommands(std::shared_ptr<Notifier> notifier) : m_notifier(std::move(notifier)) {}
  bool handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder);

 private:
  std::shared_ptr<Notifier> m_notifier;
};

} // namespace lunso::shell::plugins
