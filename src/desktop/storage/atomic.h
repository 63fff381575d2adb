#pragma once
// Whole-file replacement that a reader never sees half done: the bytes go to a temporary
// file beside the target, are flushed to the device and then renamed over the target.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace lunso::atomic {

// Who may read the written file. A private file gets mode 0600 whatever it replaces; a
// shared one keeps the mode of the file it replaces (0666 before the umask when new).
enum class Access { Shared, Private };

struct WriteError {
  // The kind, as an errno value: EINVAL for a target without a usable file name (or a
  // path holding a NUL byte), EACCES for a read-only target, else the failing call's errno.
  int code = 0;
  // "invalid input parameter", "permission denied", or the system's text
  // ("<description> (os error N)").
  std::string message;
};

// Replaces the content of the file at `path` (creating it when missing) with `bytes`.
// A symbolic link is written through: the file it points to changes, the link stays.
// The folder must exist; it is never created here. Safe to call from any thread.
std::expected<void, WriteError> write_with(std::string_view path, std::string_view bytes, Access access);
std::expected<void, WriteError> write_with(std::string_view path, std::span<const unsigned char> bytes,
                                           Access access);

// The same in the open folder `dir_fd`, for the file `name` there: the temporary file is made and
// renamed in that folder, so the write stays in it whatever becomes of the folder's path. A
// symbolic link of that name is not followed: it is replaced.
std::expected<void, WriteError> write_at(int dir_fd, std::string_view name, std::string_view bytes, Access access);

// The hidden temporary name used beside a target named `file_name`:
// ".<file_name>.<pid>-<n>.lunso-tmp", the file name cut by whole characters so that the
// whole stays within 255 bytes.
std::string temp_name(std::string_view file_name, long pid, std::uint64_t n);

// Removes the temporaries that killed writes left in the folder open as `dir_fd`: files named
// exactly as temp_name names them whose writer's process no longer runs, or that have not been
// written to for longer than any write takes. A temporary of a running process (this one, a
// second instance) stays while it may still be written. Every write does this in its folder first.
void remove_stale_temps(int dir_fd);

// remove_stale_temps in the folder at `root` and in the folders below it, hidden ones and links
// left out, at most kMaxSweptFolders of them: at start, for folders that are not written again.
inline constexpr std::size_t kMaxSweptFolders = 20000;
void remove_stale_temps_below(std::string_view root);

} // namespace lunso::atomic
