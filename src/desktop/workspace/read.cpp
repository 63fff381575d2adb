#include "desktop/workspace/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/workspace/kinds.h"
#include "desktop/workspace/listing.h"

namespace lunso::workspace {
namespace {

enum class ReadStatus {
  Ok,
  StatMissing,  // the status test found nothing
  StatFailed,   // the status could not be read for another reason
  NotRegular,   // a folder, device, pipe or socket
  TooLarge,
  ReadMissing,  // gone before it could be opened
  ReadFailed,
};

using base::Fd;

// Reads the whole regular file at `path` (links followed) into `out` when it is at most `limit`
// bytes long. The status test comes first, so an oversize file is refused unread and a pipe is
// never opened; the read itself also stops past the limit, so a file that grows meanwhile
// cannot make it unbounded.
template <typename Buffer>
ReadStatus read_whole(const std::string& path, std::uint64_t limit, Buffer& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? ReadStatus::StatMissing : ReadStatus::StatFailed;
  if (!S_ISREG(st.st_mode)) return ReadStatus::NotRegular;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return ReadStatus::TooLarge;

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errno == ENOENT ? ReadStatus::ReadMissing : ReadStatus::ReadFailed;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return ReadStatus::ReadFailed;

  out.clear();
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(opened.st_size, limit)) + 1;
  out.resize(capacity);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() > limit) return ReadStatus::TooLarge;
      out.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(out.size()) * 2, limit + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::ReadFailed;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return ReadStatus::TooLarge;
  out.resize(filled);
  return ReadStatus::Ok;
}

// The mapping of the byte-reading commands: every failure to find or read the file is
// "notFound".
Result<Bytes> read_bytes(const std::string& path, std::uint64_t limit) {
  Bytes bytes;
  switch (read_whole(path, limit, bytes)) {
    case ReadStatus::Ok:
      return bytes;
    case ReadStatus::TooLarge:
      return fail("tooLarge");
    default:
      return fail("notFound");
  }
}

// A byte below 0x20 other than tab, line feed, form feed and carriage return marks a binary file.
bool looks_binary(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D;
  });
}

// The document and PDF reads: the kind is tested on the text before the file is looked for.
Result<Bytes> read_kind(vault::VaultState& vault, const opened::Opened* opened, std::string_view path,
                        bool (*kind)(std::string_view), std::string_view wrong_kind, std::uint64_t limit) {
  auto placed = place(vault, opened, path);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (!kind(placed->rel)) return fail(wrong_kind);
  auto resolved = resolve(placed->base, placed->rel);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return read_bytes(*resolved, limit);
}

} // namespace

base::Json to_json(const FileStamp& stamp) {
  base::Json out = base::Json::object();
  out["size"] = stamp.size;
  out["modified"] = stamp.modified;
  return out;
}

Result<std::string> read_text(std::string_view base, std::string_view rel) {
  auto resolved = resolve(base, rel);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::string text;
  switch (read_whole(*resolved, text_limit(rel), text)) {
    case ReadStatus::Ok:
      break;
    case ReadStatus::StatMissing:
    case ReadStatus::ReadMissing:
      return fail("notFound");
    case ReadStatus::TooLarge:
      return fail("tooLarge");
    case ReadStatus::StatFailed:
    case ReadStatus::NotRegular:
    case ReadStatus::ReadFailed:
      return fail("readFailed");
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (base::is_valid_utf8(text)) return text;
  return fail(looks_binary(text) ? "notText" : "notUtf8");
}

Result<Bytes> read_image_file(std::string_view path) {
  if (base::has_nul(path)) return fail("notFound");
  return read_bytes(std::string(path), kImageLimit);
}

Result<std::string> read_workspace_file(vault::VaultState& vault, const opened::Opened* opened,
                                        std::string_view path) {
  auto placed = place(vault, opened, path);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return read_text(placed->base, placed->rel);
}

Result<Bytes> read_workspace_document(vault::VaultState& vault, const opened::Opened* opened,
                                      std::string_view path) {
  return read_kind(vault, opened, path, is_readable_document, "notDocument", kDocumentLimit);
}

Result<Bytes> read_workspace_pdf(vault::VaultState& vault, const opened::Opened* opened, std::string_view path) {
  return read_kind(vault, opened, path, is_pdf_path, "notPdf", kPdfLimit);
}

Result<Bytes> read_workspace_image(vault::VaultState& vault, const opened::Opened* opened, std::string_view path) {
  auto placed = place(vault, opened, path);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (!is_image_path(placed->rel)) return fail("notImage");
  auto resolved = resolve(placed->base, placed->rel);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return read_image_file(*resolved);
}

Result<FileStamp> workspace_file_stamp(vault::VaultState& vault, const opened::Opened* opened,
                                       std::string_view path) {
  auto placed = place(vault, opened, path);
  if (!placed) return std::unexpected(std::move(placed.error()));
  auto resolved = resolve(placed->base, placed->rel);
  if (!resolved) {
    if (resolved.error() != "notFound") return std::unexpected(std::move(resolved.error()));
    // Something that cannot be resolved yet is there (a dangling link) is not "missing".
    const std::string entry = base::join_path(placed->base, placed->rel);
    if (base::has_nul(entry)) return fail("notFound");
    struct stat own {};
    if (::lstat(entry.c_str(), &own) != 0 && (errno == ENOENT || errno == ENOTDIR)) return fail("notFound");
    return fail("unreadable");
  }
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return fail(errno == ENOENT ? "notFound" : "unreadable");
  if (!S_ISREG(st.st_mode)) return fail("notFound");
  return FileStamp{static_cast<std::uint64_t>(st.st_size), modified_ms(st)};
}

} // namespace lunso::workspace
