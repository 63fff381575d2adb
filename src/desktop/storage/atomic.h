#pragma once
// Whole-file replacement that a reader never sees half done: the bytes go to a temporary
// file beside the target, are flushed to the device and then renamed over the target.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/fd.h"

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
//
// A shared write keeps what the replaced file had besides its bytes: its extended attributes
// (ACLs included), owner and group. Where the new file cannot be given them (another owner that
// this process may not hand a file to, an attribute it may not set), and where the file has more
// than one name, the bytes are written into the file itself instead, its old bytes first kept in
// a hidden copy beside it (".<name>.<pid>-<n>.lunso-old", removed once the write is done) so
// that a write cut short can still be undone by hand.
// The folder must exist; it is never created here. Safe to call from any thread.
std::expected<void, WriteError> write_with(std::string_view path, std::string_view bytes, Access access);
std::expected<void, WriteError> write_with(std::string_view path, std::span<const unsigned char> bytes,
                                           Access access);

// The same in the open folder `dir_fd`, for the file `name` there: the temporary file is made and
// renamed in that folder, so the write stays in it whatever becomes of the folder's path. A
// symbolic link of that name is not followed: it is replaced.
std::expected<void, WriteError> write_at(int dir_fd, std::string_view name, std::string_view bytes, Access access);

// A new file written under a hidden temporary name in an open folder, that appears under its
// final name only once it is complete and on the device: a reader, a kill or a power cut never
// meets part of it under that name. Until it is renamed (or kept) its temporary name is removed
// when this object goes.
class TempFile {
 public:
  // Creates the temporary for a file to be named `target_name` (temp_name) in the folder
  // `dir_fd`: exclusively, never through a link, with `mode` before the umask. EINVAL for a name
  // with a "/" or a NUL byte; else the creation's errno.
  static std::expected<TempFile, int> create(int dir_fd, std::string_view target_name, mode_t mode,
                                             std::string_view suffix = ".lunso-tmp");
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return m_fd.get(); }
  const std::string& name() const { return m_name; }

  // Flushes the content and metadata to the device and closes the file.
  std::expected<void, int> flush();

  // Whether the rename may replace what holds the final name.
  enum class Replace { Never, Any };
  // Renames the (flushed) temporary to `final_name` in its folder, then flushes the folder so
  // that the new name lasts. With Replace::Never a name taken by anything (also a dangling link)
  // answers EEXIST and the temporary stays for another try.
  std::expected<void, int> rename_to(std::string_view final_name, Replace how);

  // Leaves the temporary where it is (it holds something worth keeping).
  void keep() { m_dir = -1; }

 private:
  TempFile(int dir_fd, std::string name, base::Fd fd) : m_dir(dir_fd), m_name(std::move(name)), m_fd(std::move(fd)) {}
  int m_dir = -1;  // not owned; -1 once renamed or kept
  std::string m_name;
  base::Fd m_fd;
};

// Flushes the entries of the open folder (new names, renames) to the device.
std::expected<void, int> sync_folder(int dir_fd);

// The hidden temporary name used beside a target named `file_name`:
// ".<file_name>.<pid>-<n>.lunso-tmp", the file name cut by whole characters so that the
// whole stays within 255 bytes.
// `suffix` replaces ".lunso-tmp" for the kept-aside copy of an in-place write.
std::string temp_name(std::string_view file_name, long pid, std::uint64_t n, std::string_view suffix = ".lunso-tmp");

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
