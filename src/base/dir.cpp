/*
 * Hands a descriptor over to a directory stream and finds an entry's type, asking the file system
 * only when the listing left it unknown.
 */
#include "base/dir.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace lunso::base {

DirStream open_dir(Fd fd) {
  if (!fd) return nullptr;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return nullptr;
  // The stream closes the descriptor from here on; keeping it in `fd` too would close it twice.
  fd.release();
  return DirStream(dir);
}

std::optional<unsigned char> entry_type(DIR* dir, const dirent* entry) {
  return entry_type(::dirfd(dir), entry->d_name, entry->d_type);
}

std::optional<unsigned char> entry_type(int dir_fd, const char* name, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

} // namespace lunso::base
