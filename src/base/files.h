#pragma once
// Small file-system steps shared by the modules. Every one refuses a
// path holding a NUL byte (EINVAL) before it reaches a system call.
#include <expected>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace lunso::base {

// Creates the folder and every missing ancestor with mode 0777 before the umask. An existing
// folder is fine; an existing non-folder is EEXIST.
std::expected<void, int> make_dirs(std::string_view path);

// The file opened for reading, following symbolic links. Anything but a regular file is refused
// (EISDIR for a folder, EINVAL otherwise) without waiting, a named pipe included.
std::expected<Fd, int> open_regular_file(std::string_view path);

// The whole content of the file, following symbolic links. Anything but a regular file is
// refused (EISDIR for a folder, EINVAL otherwise) without waiting, a named pipe included.
std::expected<std::string, int> read_file(std::string_view path);

// Whether the path names a folder, following symbolic links; any failure counts as no.
bool is_dir(std::string_view path);

// Whether the path names a regular file, following symbolic links.
bool is_regular_file(std::string_view path);

} // namespace lunso::base
