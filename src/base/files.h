#pragma once
// Small file-system steps shared by the modules. Every one refuses a
// path holding a NUL byte (EINVAL) before it reaches a system call.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace lunso::base {

inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

// Creates the folder and every missing ancestor with mode 0777 before the umask. An existing
// folder is fine; an existing non-folder is EEXIST.
std::expected<void, int> make_dirs(std::string_view path);

// Whether a symbolic link in a name's last component is followed.
enum class Links { Follow, Refuse };

// Opens the regular file `name` for reading, relative names in the folder `dir_fd` (AT_FDCWD:
// the current folder). Opening never waits (a named pipe without a writer), and anything but a
// regular file is refused before a byte is read: EISDIR for a folder, EINVAL otherwise, ELOOP
// for a link when links are refused.
std::expected<Fd, int> open_regular(int dir_fd, std::string_view name, Links links = Links::Follow);

// The rest of the open file, at most `max_bytes`: EFBIG for a file whose size says it is
// larger, or that grows past the bound while it is read (nothing more is read then).
template <typename Buffer>
std::expected<Buffer, int> read_all(int fd, std::uint64_t max_bytes = kNoLimit);
extern template std::expected<std::string, int> read_all(int, std::uint64_t);
extern template std::expected<std::vector<unsigned char>, int> read_all(int, std::uint64_t);

// The open file's content from its start, handed to `take` piece by piece without moving the
// file's offset. The errno of a failed read, or the one `take` answers, which ends the reading.
std::expected<void, int> read_pieces(int fd, const std::function<std::expected<void, int>(std::string_view)>& take);

// The whole content of the regular file at the path, links followed: open_regular, then
// read_all.
std::expected<std::string, int> read_file(std::string_view path, std::uint64_t max_bytes = kNoLimit);

// A small file that another program keeps (its settings, its credentials), read whole within
// `max_bytes`, a bound far above what such a file holds: read_file, where a larger file is EFBIG
// before it is read and gets one log record naming it.
std::expected<std::string, int> read_small_file(std::string_view path, std::uint64_t max_bytes);

// A new file for reading and writing in the folder `dir` that has no name: it takes no memory
// however large it grows, and nothing of it stays on disk once its descriptor is closed, also
// when the process is killed. Where the file system cannot make such a file, one is made under
// a fresh random name and unlinked at once.
std::expected<Fd, int> unnamed_temp_file(std::string_view dir);

// The system's temporary folder: "TMPDIR" when it holds an absolute path, else "/tmp". A relative
// value would name a folder wherever the process happens to run, and one that begins with "-"
// reads as an option to a program it is handed to.
std::string temp_dir();

// Renames the entry `from` of the folder open as `from_dir` to `to` in the folder open as `to_dir`
// (AT_FDCWD: the current folder) without ever replacing anything: EEXIST when something answers
// to `to`, also when it appeared after the caller's checks, and for a dangling link there. A
// file system that refuses the no-replace flag gets a plain rename after one more look at `to`.
// Other failures are the rename's errno.
std::expected<void, int> rename_new_at(int from_dir, const char* from, int to_dir, const char* to);

// Whether the path names anything, following symbolic links; any failure counts as no.
bool path_exists(std::string_view path);

// Whether the path names a folder, following symbolic links; any failure counts as no.
bool is_dir(std::string_view path);

// Whether the path names a regular file, following symbolic links.
bool is_regular_file(std::string_view path);

} // namespace lunso::base
