#include "plugins/desktop_services.h"

namespace lunso::shell::plugins {

FolderChoice DesktopServices::pick_folder(const std::string& start, const std::optional<std::string>& window) {
  if (!m_dialogs) return std::unexpected(std::string("no dialogs on this desktop"));
  return m_dialogs->pick_folder(start, window);
}

FilesChoice DesktopServices::pick_files(const std::optional<NameFilter>& filter, const std::optional<std::string>& window) {
  if (!m_dialogs) return std::nullopt;
  return m_dialogs->pick_files(filter, window);
}

std::expected<void, std::string> DesktopServices::open_path(const std::string& path) {
  if (!m_opener) return std::unexpected(std::string("no opener on this desktop"));
  return m_opener->open_path(path);
}

std::expected<void, std::string> DesktopServices::reveal_path(const std::string& path) {
  if (!m_opener) return std::unexpected(std::string("no opener on this desktop"));
  return m_opener->reveal(path);
}

namespace {

class VaultDesktop final : public vault::Desktop {
 public:
  explicit VaultDesktop(std::shared_ptr<DesktopServices> services) : m_services(std::move(services)) {}
  std::expected<std::optional<std::string>, std::string> pick_folder(const std::string& start) override {
    return m_services->pick_folder(start);
  }
  std::expected<void, std::string> open_path(const std::string& path) override { return m_services->open_path(path); }
  std::expected<void, std::string> reveal_path(const std::string& path) override {
    return m_services->reveal_path(path);
  }

 private:
  std::shared_ptr<DesktopServices> m_services;
};

} // namespace

std::shared_ptr<vault::Desktop> make_vault_desktop(std::shared_ptr<DesktopServices> services) {
  return std::make_shared<VaultDesktop>(std::move(services));
}

} // namespace lunso::shell::plugins
