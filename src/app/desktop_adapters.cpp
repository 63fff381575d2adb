/*
 * Adapts the system clipboard and the shell's desktop services to the interfaces the workspace
 * commands call. Each adapter shares ownership of what it forwards to and keeps no other state.
 * The factories at the end decide what a missing backend means: the desktop adapter is built
 * regardless and reports the gap per call, while the clipboard and picker factories answer null.
 */
#include "app/desktop_adapters.h"

#include <optional>
#include <string>
#include <vector>

#include "desktop/integration/clipboard.h"
#include "desktop/os/linux/integration/trash.h"
#include "desktop/workspace/entries.h"
#include "desktop/workspace/import.h"
#include "plugins/desktop_services.h"

namespace lunso::app {
namespace {

// Either pointer may be null, so the methods that use one test it first and answer an error text.
class WorkspaceDesktop final : public workspace::Desktop {
 public:
  WorkspaceDesktop(std::shared_ptr<clipboard::Clipboard> clipboard,
                   std::shared_ptr<shell::plugins::DesktopServices> services)
      : m_clipboard(std::move(clipboard)), m_services(std::move(services)) {}

  // Uses neither member, so it works the same when both the clipboard and the services are
  // missing.
  std::expected<void, std::string> trash(int dir_fd, const std::string& name, const std::string& path) override {
    return os::trash_entry(dir_fd, name, path);
  }

  std::expected<void, std::string> reveal(const std::string& path) override {
    if (!m_services) return std::unexpected(std::string("the file manager is not available"));
    return m_services->reveal_path(path);
  }

  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths,
                                                       const std::optional<std::string>& text) override {
    if (!m_clipboard) return std::unexpected(std::string("clipboard"));
    return m_clipboard->set_files(paths, text);
  }

 private:
  std::shared_ptr<clipboard::Clipboard> m_clipboard;
  std::shared_ptr<shell::plugins::DesktopServices> m_services;
};

// The workspace's view of the system clipboard: only its file list.
class SystemClipboardFiles final : public workspace::ClipboardFiles {
 public:
  // `clipboard` must not be null, since `clipboard_files` calls through it unchecked.
  // `make_clipboard_files` keeps that rule.
  explicit SystemClipboardFiles(std::shared_ptr<clipboard::Clipboard> clipboard) : m_clipboard(std::move(clipboard)) {}
  std::vector<std::string> clipboard_files() override { return m_clipboard->files(); }

 private:
  std::shared_ptr<clipboard::Clipboard> m_clipboard;
};

// Relies on `make_file_picker` for non-null services, as `pick_files` does not test them.
class ServicesFilePicker final : public workspace::FilePicker {
 public:
  explicit ServicesFilePicker(std::shared_ptr<shell::plugins::DesktopServices> services)
      : m_services(std::move(services)) {}

  std::optional<std::vector<std::optional<std::string>>> pick_files(
      const std::optional<workspace::FileFilter>& filter) override {
    // Stays empty when the caller gave no filter, so the services can tell no filter from one with
    // an empty extension list. A filter's name and extensions pass over unchanged.
    std::optional<shell::plugins::NameFilter> name_filter;
    if (filter) name_filter = shell::plugins::NameFilter{filter->name, filter->extensions};
    return m_services->pick_files(name_filter);
  }

 private:
  std::shared_ptr<shell::plugins::DesktopServices> m_services;
};

} // namespace

// Never answers null, even with both arguments null, because moving entries to the trash needs
// neither of them.
std::shared_ptr<workspace::Desktop> make_workspace_desktop(std::shared_ptr<clipboard::Clipboard> clipboard,
                                                           std::shared_ptr<shell::plugins::DesktopServices> services) {
  return std::make_shared<WorkspaceDesktop>(std::move(clipboard), std::move(services));
}

std::shared_ptr<workspace::ClipboardFiles> make_clipboard_files(std::shared_ptr<clipboard::Clipboard> clipboard) {
  // Null tells the caller there is no clipboard at all, which an adapter answering an empty list
  // could not.
  if (!clipboard) return nullptr;
  return std::make_shared<SystemClipboardFiles>(std::move(clipboard));
}

std::shared_ptr<workspace::FilePicker> make_file_picker(std::shared_ptr<shell::plugins::DesktopServices> services) {
  if (!services) return nullptr;
  return std::make_shared<ServicesFilePicker>(std::move(services));
}

} // namespace lunso::app
