#include "base/file_stamp.h"

#include <sys/stat.h>
#include <time.h>

namespace lunso::base {
namespace {

// Two seconds: the coarsest file times in use (FAT) and far more than a clock tick.
constexpr std::int64_t kSettleNs = 2'000'000'000;

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

} // namespace

std::optional<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

bool stamp_settled(const FileStamp& stamp, std::int64_t now_ns) {
  // Every change, of content or of the times themselves, sets the change time to the clock's
  // present: when that lies far enough back, the next change gives a later one.
  return stamp.changed_ns <= now_ns - kSettleNs;
}

} // namespace lunso::base
