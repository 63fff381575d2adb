#pragma once
// Opening a path that must lie inside a folder, decided on what is opened. A check of the path
// followed by an open of it is a race that anyone who may write in the folder wins: between the
// two, an entry on the way can become a symbolic link that leads out. Here the path is opened
// once, below a descriptor of the folder, and the answer is that descriptor's file: the callers
// take size, type and times from fstat of it and read or write through it.
#include <expected>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/files.h"

namespace lunso::base {

// How the path is followed below the root.
enum class Resolver {
  // The kernel's openat2 with RESOLVE_BENEATH where it has it, else Steps.
  Kernel,
  // One open without following links per component, from the root's descriptor on; each link's
  // text is read and followed here, ".." only down to the root.
  Steps,
};

// Opens `rel` (relative, "/"-separated) below the folder open as `root_fd` with the open(2) flags
// `flags` (O_CLOEXEC is added; O_CREAT is refused with EINVAL: create entries with openat in a
// folder opened here). Links on the way, and in the last component unless O_NOFOLLOW is given,
// are followed while they stay below the root. Where the way leaves the root (an absolute link,
// a ".." above it), what it reaches counts only when it is a file of the root after all: the
// way is followed as a path, but never through a magic link of /proc (ELOOP), and what it
// reaches counts when the place the system names for it, opened below the root without
// following a link, is the same file (device and inode); EXDEV when it is not or the system
// cannot tell (no /proc). Other failures are the open's errno. With
// Links::Refuse no link is followed at all, on the way or in the last component (ELOOP): for the
// walks, which never enter one.
std::expected<Fd, int> open_beneath(int root_fd, std::string_view rel, int flags, Resolver resolver = Resolver::Kernel,
                                    Links links = Links::Follow);

// The same for a path that is known to hold no NUL byte; it saves a copy on hot paths.
std::expected<Fd, int> open_beneath(int root_fd, const char* rel, int flags, Resolver resolver = Resolver::Kernel,
                                    Links links = Links::Follow);

// Where the open file or folder lies now, as the system names it: an absolute path without
// links (from /proc/self/fd). ENOENT where /proc is not mounted; EINVAL for something without a
// place in the folder tree (a pipe, a socket).
std::expected<std::string, int> fd_path(int fd);

} // namespace lunso::base
