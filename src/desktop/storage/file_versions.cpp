/*
 * Keeps pieces of file content as parts, each a file named by 64 lowercase hex digits in one
 * folder under the app data. A batch to store arrives as one body: a four-byte header length, a
 * text header of name and length pairs, then the parts' bytes end to end. Its layout is checked in
 * full before the store is opened, then each absent part is written under a temporary name and
 * renamed. Reading joins parts in the caller's order, a query lists the absent ones, and pruning
 * deletes old entries the caller does not list. That query also renews the modification time by
 * which pruning judges age.
 */
#include "desktop/storage/file_versions.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/files.h"

namespace lunso::file_versions {
namespace {

// Makes temporary names unique within the process; the process id does it across processes.
std::atomic<std::uint64_t> g_tmp_counter{0};

const std::string kInvalid = "invalid";

// Splits "ab:3,cd:5" into parts of 3 and 5 bytes. Offsets stay 0 until read_layout fills them in,
// and names are not checked here but in put_parts. Empty entries are skipped, so an empty header
// gives no parts.
std::optional<std::vector<Part>> parse_header(std::string_view header) {
  std::vector<Part> out;
  std::size_t start = 0;
  // Start may equal the size after a trailing comma; the entry is then empty and skipped. After
  // the last entry start is size + 1, which ends the loop.
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view entry = header.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto length = base::parse_decimal_u64(entry.substr(colon + 1));
    if (!length) return std::nullopt;
    out.push_back({entry.substr(0, colon), 0, *length});
  }
  return out;
}

// The store folder, opened: every part is reached under it by its own name, so a link planted
// in the store is never followed out of it.
std::expected<base::Fd, std::string> open_store(std::string_view app_data) {
  // This also creates the folder, so reading or querying a new store finds it empty instead of
  // failing.
  auto dir = parts_dir(app_data);
  if (!dir) return std::unexpected(dir.error());
  base::Fd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error_text());
  return fd;
}

// A part is a regular file under its name; a link or anything else there counts as missing.
bool has_part(int store, const std::string& hash) {
  struct stat st {};
  return ::fstatat(store, hash.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Writes one part under a temporary name and renames it into place.
bool store_part(int store, const std::string& hash, const unsigned char* data, std::uint64_t size) {
  std::string temp(hash);
  temp += '.';
  temp += std::to_string(::getpid());
  temp += '.';
  temp += std::to_string(g_tmp_counter.fetch_add(1, std::memory_order_relaxed));
  temp += ".tmp";

  // Neither through a link nor into a pipe planted under the temporary name.
  base::Fd fd(::openat(store, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                       0666));
  bool ok = fd.valid();
  if (ok) {
    // Flushed before the rename: has_part looks only at the name and file type, so a part cut
    // short under its final name would pass for complete from then on.
    ok = base::write_fully(fd.get(), data, static_cast<std::size_t>(size)).has_value() && ::fsync(fd.get()) == 0;
    // The close comes first in the condition so that it runs even after a failed write.
    ok = fd.close() && ok;
  }
  if (ok) ok = ::renameat(store, temp.c_str(), store, hash.c_str()) == 0;
  if (!ok) ::unlinkat(store, temp.c_str(), 0);
  return ok;
}

} // namespace

// Hex digits only means no slash or dot, so a name that passes cannot lead out of the store folder
// or match a temporary's name.
bool is_part_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<std::string, std::string> parts_dir(std::string_view app_data) {
  const std::string dir = base::join_path(base::join_path(app_data, "file-versions"), "parts");
  if (auto made = base::make_dirs(dir); !made) return std::unexpected(base::os_error_text(made.error()));
  return dir;
}

// With the 9-byte header "ab:3,cd:5" the parts start at 4 + 9 = 13 and at 16, and the body must be
// exactly 21 bytes long.
std::optional<std::vector<Part>> read_layout(std::span<const unsigned char> body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint64_t header_len = (std::uint64_t{body[0]} << 24) | (std::uint64_t{body[1]} << 16) |
                                   (std::uint64_t{body[2]} << 8) | std::uint64_t{body[3]};
  // The subtraction cannot wrap, since the body holds at least 4 bytes here.
  if (body.size() - 4 < header_len) return std::nullopt;
  const std::string_view header(reinterpret_cast<const char*>(body.data()) + 4, static_cast<std::size_t>(header_len));
  if (!base::is_valid_utf8(header)) return std::nullopt;
  auto parts = parse_header(header);
  if (!parts) return std::nullopt;

  std::uint64_t offset = 4 + header_len;
  for (Part& part : *parts) {
    // Without this, huge lengths could wrap the sum round to the body's size and pass the last
    // check.
    if (offset > UINT64_MAX - part.length) return std::nullopt;
    part.offset = offset;
    offset += part.length;
  }
  // Missing and surplus bytes are both refused. put_parts relies on this to read each part without
  // a bounds check of its own.
  if (offset != body.size()) return std::nullopt;
  return parts;
}

// Parts are stored one by one: a bad name or failed write ends the call but leaves the earlier
// ones in place, and a repeated call skips those.
std::expected<void, std::string> put_parts(std::string_view app_data, std::span<const unsigned char> body) {
  auto parts = read_layout(body);
  if (!parts) return std::unexpected(kInvalid);

  auto store = open_store(app_data);
  if (!store) return std::unexpected(store.error());

  for (const Part& part : *parts) {
    if (!is_part_name(part.hash)) return std::unexpected(kInvalid);
    const std::string hash(part.hash);
    // A name stands for fixed bytes: a part already present is not compared or rewritten.
    if (!has_part(store->get(), hash)) {
      // A failed write still counts as success if the part is there by now, for instance from
      // another writer.
      if (!store_part(store->get(), hash, body.data() + part.offset, part.length) && !has_part(store->get(), hash)) {
        return std::unexpected(std::string("writeFailed"));
      }
    }
  }
  return {};
}

// A name given twice is read twice, and an empty list gives no bytes. The first part that cannot
// be opened or read fails the whole call.
std::expected<std::vector<unsigned char>, std::string> read_parts(std::string_view app_data,
                                                                   const std::vector<std::string>& hashes) {
  auto store = open_store(app_data);
  if (!store) return std::unexpected(store.error());
  std::vector<unsigned char> out;
  for (const std::string& hash : hashes) {
    if (!is_part_name(hash)) return std::unexpected(kInvalid);
    auto fd = base::open_regular(store->get(), hash, base::Links::Refuse);
    if (!fd) return std::unexpected(std::string("missingPart"));
    auto bytes = base::read_all<std::string>(fd->get());
    if (!bytes) return std::unexpected(std::string("missingPart"));
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> missing_parts(std::string_view app_data,
                                                                    const std::vector<std::string>& hashes) {
  auto store = open_store(app_data);
  if (!store) return std::unexpected(store.error());
  std::vector<std::string> missing;
  for (const std::string& hash : hashes) {
    if (!is_part_name(hash)) return std::unexpected(kInvalid);
    if (has_part(store->get(), hash)) {
      // Refresh the modification time so that a prune in the next minutes spares the part;
      // a part that cannot be refreshed still counts as present.
      base::Fd fd(::openat(store->get(), hash.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      struct stat st {};
      if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The first entry is the access time, left as it is; the second is the modification time,
        // which prune_parts reads.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        ::futimens(fd.get(), times);
      }
      continue;
    }
    bool seen = false;
    // A name asked for twice is listed once, at its first place.
    for (const std::string& m : missing) seen = seen || m == hash;
    if (!seen) missing.push_back(hash);
  }
  return missing;
}

std::expected<std::uint64_t, std::string> prune_parts(std::string_view app_data,
                                                      const std::vector<std::string>& keep_list) {
  auto dir = parts_dir(app_data);
  if (!dir) return std::unexpected(dir.error());
  const std::unordered_set<std::string> keep(keep_list.begin(), keep_list.end());

  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);

  DIR* listing = ::opendir(dir->c_str());
  if (!listing) return std::unexpected(std::string("readFailed"));
  const int dfd = ::dirfd(listing);
  std::uint64_t removed = 0;
  while (const struct dirent* ent = ::readdir(listing)) {
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (!base::is_valid_utf8(name)) continue;
    if (keep.count(std::string(name))) continue;
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Whole seconds between the entry's time and now; negative for a time in the future.
    std::int64_t age = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // Borrows a second when the fraction has not come round yet: from 999.9 to 1000.2 the seconds
    // differ by 1, but the age is 0.
    if (now.tv_nsec < st.st_mtim.tv_nsec) age -= 1;
    // Young entries stay even when unlisted: a temporary may still be in use by store_part, and a
    // part may just have been stored or refreshed.
    if (age < kPruneAgeSeconds) continue;
    // Temporaries left by a killed store_part go too; files of other names are left alone.
    if (!is_part_name(name) && !name.ends_with(".tmp")) continue;
    if (::unlinkat(dfd, ent->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

} // namespace lunso::file_versions
