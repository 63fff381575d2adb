#pragma once
// Attaching files to the open workspace's "Attachments" folder in two steps. A check (of the
// last drop, the clipboard's files, a pick in the file dialog, or a staged paste) sets folders
// and files over 1 GiB aside, makes the rest the pending list and names the conflicts with
// existing attachments; `attach_pending` then copies the pending files in with the user's one
// choice for those conflicts, reporting progress as it goes.
//
// Each file is copied under a hidden temporary name and renamed to its final name when complete
// (`write_new_file`), so a failed or killed copy never leaves a partial file under its name.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/workspace/import.h"
#include "desktop/workspace/resolve.h"

namespace lunso::workspace {

// The shared state `PendingAttachments`: the absolute paths of the files waiting to be
// attached, in order. A check replaces the list, a paste batch appends to it and clears it, and
// `check_attachments` and `attach_pending` take it. The lock is held only for those steps (and
// by the paste staging while it writes one file).
//
// A staged file (one in the paste staging folder) belongs to whoever holds its path: the list,
// or the run that took it. It is removed when its last holder lets it go (the list drops it, the
// run hands it back with `release`), and never while another batch or run still needs it.
class PendingAttachments {
 public:
  // Holds the list's lock until the returned lock is released.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

  // Read and changed only while the lock is held.
  std::vector<std::string> paths;
  // The paste batch that staged files join: each batch has a folder of its own in the staging
  // folder, named by this number, so that a new batch never touches the files of an earlier one.
  std::uint64_t batch = 0;

  // The whole list replaced, and the whole list taken (left empty), each under the lock.
  void replace(std::vector<std::string> list);
  std::vector<std::string> take();

  // Hands back paths that were taken: the staged files among them that the list does not hold
  // (again) are removed, with the batch and staging folders they leave empty. `release_held`
  // is the same for a caller that holds the lock.
  void release(const std::vector<std::string>& taken);
  void release_held(const std::vector<std::string>& taken);

 private:
  std::mutex m_mutex;
};

inline constexpr std::uint64_t kAttachLimit = 1'073'741'824;         // 1 GiB, that size included
inline constexpr std::uint64_t kProgressInterval = 100'000'000;      // nanoseconds between progress events
inline constexpr std::string_view kAttachmentsFolder = "Attachments";
inline constexpr std::string_view kProgressEvent = "attach-progress";

// The reply of a check: {"count", "conflicts", "folders", "tooLarge"}.
struct AttachCheck {
  std::uint64_t count = 0;                 // paths now pending
  std::vector<std::string> conflicts;      // pending names that "Attachments" already holds
  std::vector<std::string> folders;        // candidates that are folders (not pending)
  std::vector<std::string> too_large;      // candidates over 1 GiB (not pending)
  bool operator==(const AttachCheck&) const = default;
};
base::Json to_json(const AttachCheck& check);

// The payload of "attach-progress": {"name", "done", "total"}.
struct AttachProgress {
  std::string name;         // the source file being copied
  std::uint64_t done = 0;   // bytes of this attach so far
  std::uint64_t total = 0;  // bytes of the whole attach
  bool operator==(const AttachProgress&) const = default;
};
base::Json to_json(const AttachProgress& progress);

// What `attach_pending` does with a pending file whose name "Attachments" already holds.
enum class OnConflict {
  Replace,      // replace a regular file of that name; anything else keeps both
  KeepBoth,     // attach under a free name
  UseExisting,  // copy nothing; the existing entry stands for the file
  Cancel,       // attach nothing at all
};
std::optional<OnConflict> parse_on_conflict(std::string_view text);

// The paste staging folder: the system temporary folder (base::temp_dir) joined with
// "lunso-paste-" and the process id. Creates nothing.
std::string paste_staging();

// Whether a path names a file staged by a paste (it lies in the paste staging folder).
bool is_staged(std::string_view path);

// "Attachments" at the root, open, with its canonical path; created (one folder, 0777 before the
// umask) when nothing is there: "notFound" when that creation fails, the codes of `resolve`,
// "exists" when it is not a folder.
Result<OpenFolder> attachments_dir(std::string_view root);

// Checks the candidates against the disk (links followed): unreadable ones and files up to
// 1 GiB become the pending list, replacing it whole; folders and larger files are named in the
// answer. Conflicts are the pending names (valid UTF-8 only) that root/"Attachments" holds.
AttachCheck take_attachable(std::string_view root, const std::vector<std::string>& candidates,
                            PendingAttachments& pending);

// Whether a text merely names the clipboard's files: split at every CR and LF, each non-empty
// trimmed piece (at least one) equals a file's full path or its last component, byte for byte.
bool names_the_files(std::string_view text, const std::vector<std::string>& files);

// "Attachments/" followed by each name.
std::vector<std::string> attach_paths(const std::vector<std::string>& names);

// What `attach_pending` needs besides the state: the progress sink (events to all windows) and
// a monotonic clock in nanoseconds (unset: the steady clock).
struct AttachHooks {
  std::function<void(const AttachProgress&)> progress;
  std::function<std::uint64_t()> clock;
};

// The commands. A null optional answers null.
Result<AttachCheck> check_attachments(vault::VaultState& vault, PendingAttachments& pending);
Result<AttachCheck> attach_dropped(vault::VaultState& vault, Drops& drops, PendingAttachments& pending,
                                   const std::vector<std::string>& paths);
Result<std::optional<AttachCheck>> attach_clipboard(vault::VaultState& vault, ClipboardFiles& clipboard,
                                                    PendingAttachments& pending,
                                                    const std::optional<std::string>& text);
Result<std::optional<AttachCheck>> pick_attachments(vault::VaultState& vault, FilePicker& picker,
                                                    PendingAttachments& pending);
Result<ImportReport> attach_pending(vault::VaultState& vault, PendingAttachments& pending, OnConflict choice,
                                    const AttachHooks& hooks);

} // namespace lunso::workspace
