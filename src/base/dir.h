#pragma once
// Entries of a folder being listed.
#include <dirent.h>

#include <memory>
#include <optional>

#include "base/fd.h"

namespace lunso::base {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
// A folder open for listing, closed when destroyed.
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The folder open as `fd` (for reading), for listing; the stream owns the descriptor from here
// on. Null when `fd` is no folder open for reading (the descriptor is then closed).
DirStream open_dir(Fd fd);

// The type of a listed entry without following a link: the listing's own type (DT_DIR, DT_REG,
// DT_LNK, DT_FIFO, ...), or, where the file system reports none, the type the entry's status
// gives (DT_UNKNOWN for kinds other than folder, file and link). Nothing when that status cannot
// be read (the entry went away meanwhile).
std::optional<unsigned char> entry_type(DIR* dir, const dirent* entry);
// The same for an entry named `name` with the listed type `listed`, of the folder open as `dir_fd`.
std::optional<unsigned char> entry_type(int dir_fd, const char* name, unsigned char listed);

} // namespace lunso::base
