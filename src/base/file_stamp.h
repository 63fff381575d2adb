#pragma once
// Telling whether a file changed since it was last read, without reading it, and keeping what
// was computed from it until it does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lunso::base {

// One state of a file: which file it is (device, inode), its size, and the times of its last
// change of content and of its last change of any kind, to the nanosecond.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the open file; none when fstat fails.
std::optional<FileStamp> file_stamp(int fd);

// The system's clock, in nanoseconds since the Unix epoch: what file times are taken from.
std::int64_t realtime_ns();

// Whether every change made to the file from `now_ns` on must give it another stamp. A file's
// times come from a clock that ticks every few milliseconds (on some file systems every second
// or two), so a file written again within the tick of its last change, to the same size, keeps
// its stamp; one whose last change lies two seconds back cannot.
bool stamp_settled(const FileStamp& stamp, std::int64_t now_ns);

// Results computed from files, each kept with the stamp of the file it was computed from, so that
// a file that has not changed is not read again. One per use in a process; safe to share between
// threads (the lock is held only to look up and to store, never while a file is read).
template <typename T>
class FileResults {
 public:
  explicit FileResults(std::size_t max_entries) : m_max(max_entries) {}

  // The result for the open file `fd` under `key` (what it was computed for): the kept one when
  // the file has the stamp it was computed from; otherwise `compute(fd)`, which is kept when the
  // file has settled by `now_ns`. A file without a stamp is computed every time.
  T get(const std::string& key, int fd, const std::function<T(int)>& compute, std::int64_t now_ns = realtime_ns()) {
    const std::optional<FileStamp> stamp = file_stamp(fd);
    if (stamp) {
      std::lock_guard lock(m_mutex);
      for (Entry& entry : m_entries) {
        if (entry.key == key && entry.stamp == *stamp) {
          entry.used = ++m_uses;
          return entry.result;
        }
      }
    }
    T result = compute(fd);
    if (stamp && stamp_settled(*stamp, now_ns)) {
      std::lock_guard lock(m_mutex);
      put(key, *stamp, result);
    }
    return result;
  }

 private:
  struct Entry {
    std::string key;
    FileStamp stamp;
    T result;
    std::uint64_t used = 0;
  };

  // Replaces the entry of the key, else the one used longest ago when all places are taken.
  void put(const std::string& key, const FileStamp& stamp, const T& result) {
    Entry* place = nullptr;
    for (Entry& entry : m_entries) {
      if (entry.key == key) place = &entry;
    }
    if (!place && m_entries.size() < m_max) place = &m_entries.emplace_back();
    if (!place) {
      place = &m_entries.front();
      for (Entry& entry : m_entries) {
        if (entry.used < place->used) place = &entry;
      }
    }
    *place = Entry{key, stamp, result, ++m_uses};
  }

  const std::size_t m_max;
  std::mutex m_mutex;
  std::vector<Entry> m_entries;
  std::uint64_t m_uses = 0;
};

} // namespace lunso::base
