#pragma once
// Native file dialogs for the program's own commands: a folder picker that starts in a given
// folder, and a picker for several existing files with at most one name filter. Neither has a
// title; the folder picker has no file name and no filter. They are GTK's native choosers, so
// the desktop's portal is used where GTK uses one. A picker is awaited from a task (a worker
// thread) while the main thread shows it; the caller holds no lock meanwhile. Closing the
// dialog's window, or the end of the main loop, answers "cancelled".
//
// Pages get no dialog command: the plug-in "dialog" only replaces window.alert and
// window.confirm with calls of its "message" command, which the access tables do not grant.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace lunso::shell {
class App;
}

namespace lunso::shell::plugins {

// A name filter: its name ("Image") and the extensions it lets through, without the dot,
// matched without regard to letter case.
struct NameFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Cancelled (none), one local folder, or the text of a failed conversion to a local path.
using FolderChoice = std::expected<std::optional<std::string>, std::string>;
// Cancelled (none), or one entry per chosen item in the dialog's order: its local path, or
// none for an item that is not a local file.
using FilesChoice = std::optional<std::vector<std::optional<std::string>>>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // `window` is the label of the window the dialog belongs to; none: the active app window.
  virtual FolderChoice pick_folder(const std::string& start, const std::optional<std::string>& window) = 0;
  virtual FilesChoice pick_files(const std::optional<NameFilter>& filter, const std::optional<std::string>& window) = 0;
};

// The case-insensitive glob of an extension: "png" gives "*.[pP][nN][gG]".
std::string extension_glob(std::string_view extension);

// GTK's GtkFileChooserNative. Create it with std::make_shared before the shell is built; the
// dialog plug-in's initialisation attaches it to the application, which it must not outlive.
// Until then every pick answers cancelled (files) or an error (folder).
class GtkFileDialogs : public FileDialogs, public std::enable_shared_from_this<GtkFileDialogs> {
 public:
  GtkFileDialogs() = default;
  explicit GtkFileDialogs(App& app) : m_app(&app) {}
  ~GtkFileDialogs() override;

  void attach(App& app) { m_app = &app; }

  // From a task only: on the main thread they answer an error (folder) or cancelled (files) at
  // once, since the main thread has to show the dialog.
  FolderChoice pick_folder(const std::string& start, const std::optional<std::string>& window) override;
  FilesChoice pick_files(const std::optional<NameFilter>& filter, const std::optional<std::string>& window) override;

  // Main thread: every open dialog answers cancelled and closes (the plug-in's exit work).
  void cancel_all();
  // Main thread: the dialogs open now.
  std::size_t open_count() const;

  struct Pending;

 private:
  friend struct Pending;
  App* m_app = nullptr;
  std::vector<Pending*> m_open;  // main thread only
};

// The page script that turns window.alert and window.confirm into "plugin:dialog|message".
std::string_view dialog_page_script();

// The plug-in "dialog": attaches `dialogs` when initialised; its page script, no page
// commands, and `dialogs->cancel_all` as its exit work.
Plugin make_dialog_plugin(std::shared_ptr<GtkFileDialogs> dialogs);

} // namespace lunso::shell::plugins
