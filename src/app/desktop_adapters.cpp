#include "app/desktop_adapters.h"

#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/os/linux/trash.h"
#include "desktop/workspace/entries.h"
#include "desktop/workspace/import.h"
#include "shell/app.h"
#include "plugins/desktop_services.h"
#include "plugins/opener.h"

namespace lunso::app {
namespace {

constexpr std::chrono::milliseconds kClipboardLimit{3000};

// What the clipboard offers while our files are on it.
struct ClipboardFilesData {
  std::string gnome;     // "x-special/gnome-copied-files": "copy" and one address a line
  std::string uri_list;  // "text/uri-list": addresses ended by CR LF
  std::string text;      // the plain-text flavour
};

enum ClipboardTarget : guint { kGnome = 1, kUriList = 2, kText = 3 };

void clipboard_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* d = static_cast<ClipboardFilesData*>(data);
  switch (info) {
    case kGnome:
    case kUriList: {
      const std::string& s = info == kGnome ? d->gnome : d->uri_list;
      gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                             reinterpret_cast<const guchar*>(s.data()), static_cast<gint>(s.size()));
      break;
    }
    default:
      gtk_selection_data_set_text(selection, d->text.c_str(), static_cast<gint>(d->text.size()));
  }
}

void clipboard_clear(GtkClipboard*, gpointer data) { delete static_cast<ClipboardFilesData*>(data); }

class WorkspaceDesktop final : public workspace::Desktop {
 public:
  WorkspaceDesktop(shell::App& app, std::shared_ptr<shell::plugins::DesktopServices> services)
      : m_app(app), m_services(std::move(services)) {}

  std::expected<void, std::string> trash(const std::string& path) override { return os::gio_trash(path); }

  std::expected<void, std::string> reveal(const std::string& path) override {
    if (!m_services) return std::unexpected(std::string("the file manager is not available"));
    return m_services->reveal_path(path);
  }

  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths,
                                                       const std::optional<std::string>& text) override {
    auto data = std::make_unique<ClipboardFilesData>();
    data->gnome = "copy";
    std::string joined;
    for (const auto& path : paths) {
      auto uri = shell::plugins::file_uri(path);
      if (!uri) return std::unexpected(std::string("clipboard"));
      data->gnome += "\n" + *uri;
      data->uri_list += *uri + "\r\n";
      if (!joined.empty()) joined += "\n";
      joined += path;
    }
    data->text = text ? *text : joined;
    auto set = [raw = data.release()]() -> bool {
      static const GtkTargetEntry targets[] = {
          {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnome},
          {const_cast<gchar*>("text/uri-list"), 0, kUriList},
          {const_cast<gchar*>("UTF8_STRING"), 0, kText},
          {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
          {const_cast<gchar*>("text/plain"), 0, kText},
      };
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), clipboard_get, clipboard_clear,
                                       raw)) {
        delete raw;
        return false;
      }
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);
      return true;
    };
    auto done = m_app.call_main(std::move(set), kClipboardLimit);
    if (!done || !*done) return std::unexpected(std::string("clipboard"));
    return {};
  }

 private:
  shell::App& m_app;
  std::shared_ptr<shell::plugins::DesktopServices> m_services;
};

class GtkClipboardFiles final : public workspace::ClipboardFiles {
 public:
  explicit GtkClipboardFiles(shell::App& app) : m_app(app) {}

  std::vector<std::string> clipboard_files() override {
    auto read = []() -> std::vector<std::string> {
      std::vector<std::string> paths;
      gchar** uris = gtk_clipboard_wait_for_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      for (gchar** u = uris; u && *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
      return paths;
    };
    auto paths = m_app.call_main(std::move(read), kClipboardLimit);
    return paths ? std::move(*paths) : std::vector<std::string>();
  }

 private:
  shell::App& m_app;
};

class ServicesFilePicker final : public workspace::FilePicker {
 public:
  explicit ServicesFilePicker(std::shared_ptr<shell::plugins::DesktopServices> services)
      : m_services(std::move(services)) {}

  std::optional<std::vector<std::optional<std::string>>> pick_files(
      const std::optional<workspace::FileFilter>& filter) override {
    std::optional<shell::plugins::NameFilter> name_filter;
    if (filter) name_filter = shell::plugins::NameFilter{filter->name, filter->extensions};
    return m_services->pick_files(name_filter);
  }

 private:
  std::shared_ptr<shell::plugins::DesktopServices> m_services;
};

} // namespace

std::shared_ptr<workspace::Desktop> make_workspace_desktop(shell::App& app,
                                                           std::shared_ptr<shell::plugins::DesktopServices> services) {
  return std::make_shared<WorkspaceDesktop>(app, std::move(services));
}

std::shared_ptr<workspace::ClipboardFiles> make_clipboard_files(shell::App& app) {
  return std::make_shared<GtkClipboardFiles>(app);
}

std::shared_ptr<workspace::FilePicker> make_file_picker(std::shared_ptr<shell::plugins::DesktopServices> services) {
  if (!services) return nullptr;
  return std::make_shared<ServicesFilePicker>(std::move(services));
}

} // namespace lunso::app
