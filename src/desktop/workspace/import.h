#pragma once
// Bringing files from anywhere on the machine into the open workspace: the files of the last
// drop onto an app window, the files on the system clipboard, and a file opened with the
// application. Copies never replace an entry, never follow or copy a symbolic link, leave hidden
// names out and, unless told to take everything, take only importable kinds of file.
//
// Also here: the shared state `Drops`, the clipboard and file-picker interfaces, and the small
// file helpers that every command bringing files in uses (exclusive creation under a free name,
// the chunked copy, removal without following links).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "desktop/workspace/resolve.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::workspace {

// ---- Shared state ---------------------------------------------------------------------------

// The absolute paths of the last file drop onto any app window. Every drop replaces the whole
// list; the commands that work on dropped files take it (leaving it empty), and reading a dropped
// image only copies it. The lock is held only for those steps.
class Drops {
 public:
  void replace(std::vector<std::string> paths);
  std::vector<std::string> take();
  std::vector<std::string> copy() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_paths;
};

// The requested paths, in the order requested and with repetitions, that equal one of the
// dropped paths component by component (nothing made canonical, no link followed). Each kept
// entry is the dropped path itself, so a spelling such as a trailing "/" (which would make the
// system follow a link) never reaches the disk.
std::vector<std::string> select_dropped(const std::vector<std::string>& dropped,
                                        const std::vector<std::string>& requested);

// ---- Platform interfaces --------------------------------------------------------------------

// The files on the system clipboard as a copied file list. The real one reads the desktop
// clipboard on the main thread and waits for it at most 3 seconds; tests use a fake.
class ClipboardFiles {
 public:
  virtual ~ClipboardFiles() = default;
  // The local paths, in order; empty when the clipboard holds no files or did not answer in time.
  virtual std::vector<std::string> clipboard_files() = 0;
};

// One name filter of the file dialog: its shown name and lowercase extensions.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

// The desktop's dialog for choosing several existing files, shown without title or start folder.
// The real one runs on the main thread while the calling task waits; tests use a fake.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // None when cancelled; otherwise one entry per chosen item, in the dialog's order: its local
  // path, or none for an item that is not a local file.
  virtual std::optional<std::vector<std::optional<std::string>>> pick_files(const std::optional<FileFilter>& filter) = 0;
};

// ---- File helpers shared by the commands that bring files in --------------------------------

// An owned file descriptor (-1 for none).
using UniqueFd = base::Fd;

// The last component of a path when it is a valid UTF-8 name; none for "/", "", "." or "..".
std::optional<std::string> utf8_name(std::string_view path);

// The last component of a path for a report: invalid UTF-8 replaced by U+FFFD; "" when there
// is none.
std::string lossy_name(std::string_view path);

// The n-th candidate of a free name: `name` itself for 0, else "<stem> (n)<extension part>",
// split as `free_name` splits it.
std::string numbered_name(std::string_view name, std::uint64_t n);

// How many candidates that turned out to be taken at creation time (made meanwhile, or held
// by a dangling link) a creation under a free name tries before it gives up.
inline constexpr int kCreateAttempts = 100;

// Places something under the first free candidate of `name` in the open folder `dir_fd`: the
// candidates of `free_name` are walked, passing over those that something answers to (links
// followed); `attempt` tries one candidate and answers 0 or an errno. EEXIST from it (the name
// was made meanwhile, or is held by a dangling link) moves on to the next candidate, at most
// `kCreateAttempts` times; any other errno ends the walk. Answers the name used.
std::expected<std::string, int> walk_free_name(int dir_fd, std::string_view name,
                                               const std::function<int(const std::string&)>& attempt);

// How a new file takes its name.
enum class Naming {
  Free,     // the name, or the first free variant of it (as `free_name` finds it)
  Exact,    // the name alone: EEXIST when anything holds it, even a dangling link
  Replace,  // the name, replacing what holds it (a regular file the caller has looked at)
};

// Writes a new file into the open folder `dir_fd` so that it appears under its name whole or not
// at all: `fill` writes the content into a hidden temporary file beside it (atomic::TempFile,
// created with `mode` before the umask), which is then flushed to the device and renamed, and the
// folder flushed. With Naming::Free a name taken meanwhile (or held by a dangling link) moves on
// to the next free one, at most `kCreateAttempts` times. Answers the name used; on failure the
// errno of `fill` or of the step that failed, and the temporary file is gone.
std::expected<std::string, int> write_new_file(int dir_fd, std::string_view name, mode_t mode, Naming naming,
                                               const std::function<std::expected<void, int>(int fd)>& fill);

// The same for a new folder; answers its name.
std::expected<std::string, int> create_free_folder(int dir_fd, std::string_view name, mode_t mode);

// The copy buffer: one 1 MiB buffer per file.
inline constexpr std::size_t kCopyBuffer = 1'048'576;

// Copies from `in` to `out` through one zero-filled 1 MiB buffer until the end of `in` or until
// `max` bytes have been copied, calling `on_chunk` with the size of each chunk written. Answers
// the bytes copied, or the errno of a failed read or write.
std::expected<std::uint64_t, int> copy_stream(int in, int out, std::uint64_t max,
                                              const std::function<void(std::uint64_t)>& on_chunk = {});

// Opens a source file for reading without following a link (a named pipe does not block the
// open), a relative `name` in the open folder `dir_fd`; -1 with errno set on failure, also for
// anything but a regular file.
int open_source(const std::string& path);
int open_source_at(int dir_fd, const std::string& name);

// Removes the entry at `path` and, for a folder, everything in it, never following a symbolic
// link: a link is removed as itself, wherever it leads. Errors are ignored.
void remove_tree(const std::string& path);

// ---- Importing ------------------------------------------------------------------------------

// {"copied", "skipped"}: for the import commands the names brought into the target folder and
// the bare names of the items left out; for attachments (see attachments.h) workspace paths and
// names.
struct ImportReport {
  std::vector<std::string> copied;
  std::vector<std::string> skipped;
  bool operator==(const ImportReport&) const = default;
};
base::Json to_json(const ImportReport& report);

// Copies the item at `source` into the open folder `target_fd`: a folder under a free name with
// its contents, depth first; a file under a free name, taking the source's permission bits, and
// appearing only whole (`write_new_file`). Hidden names, names that are not UTF-8 and items that
// are gone are left out silently; links, files that are not importable (unless `everything`),
// items that cannot be examined or read (a folder that cannot be listed is not made), folders
// that cannot be created or were read only in part, and failed copies are appended to `skipped`
// by name. A top-level folder appends its
// source name to `copied`, a file its new name. Below the source, every item is reached from its
// folder's descriptor and every copy is made in its new folder's, so no link swapped in on either
// side meanwhile is followed.
void copy_in(const std::string& source, int target_fd, bool everything, std::vector<std::string>& copied,
             std::vector<std::string>& skipped);

// `copy_in` for every source in order, skipping by name any source that is the target or
// contains it (made canonical for that test).
ImportReport copy_all(const OpenFolder& target, const std::vector<std::string>& sources, bool everything);

// Imports the sources into the workspace folder `dir`: "conversations", the codes of `resolve`,
// then "notFound" when `dir` is not a folder.
Result<ImportReport> import_paths(std::string_view root, std::string_view dir, const std::vector<std::string>& sources);

// The commands.
Result<ImportReport> import_dropped(vault::VaultState& vault, Drops& drops, std::string_view dir,
                                    const std::vector<std::string>& paths);
Result<ImportReport> paste_workspace_files(vault::VaultState& vault, ClipboardFiles& clipboard, std::string_view dir);
// `opened` may be null: every key is then unknown.
Result<std::string> add_opened_to_workspace(vault::VaultState& vault, const opened::Opened* opened,
                                            std::string_view key);

// ---- Command registration (import_commands.cpp) ---------------------------------------------

// What the import, note-media, attachment and paste commands need beyond the shared state.
struct ImportContext {
  std::shared_ptr<ClipboardFiles> clipboard;  // the commands that read the clipboard reject without one
  std::shared_ptr<FilePicker> picker;         // likewise the commands that open the file dialog
  // Monotonic nanoseconds for the pacing of "attach-progress"; unset: the steady clock.
  std::function<std::uint64_t()> clock;
};

// Registers the importing, note-media, attachment and paste commands. Each looks `VaultState`,
// `Drops`, `PendingAttachments` and `Opened` up at its call, as far as it uses them.
void register_import_commands(dispatch::Dispatcher& dispatcher, ImportContext context);

} // namespace lunso::workspace
