#pragma once
// Entries of a folder being listed.
#include <dirent.h>

#include <optional>

namespace lunso::base {

// The type of a listed entry without following a link: the listing's own type (DT_DIR, DT_REG,
// DT_LNK, DT_FIFO, ...), or, where the file system reports none, the type the entry's status
// gives (DT_UNKNOWN for kinds other than folder, file and link). Nothing when that status cannot
// be read (the entry went away meanwhile).
std::optional<unsigned char> entry_type(DIR* dir, const dirent* entry);

} // namespace lunso::base
