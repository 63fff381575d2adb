#include "desktop/workspace/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/workspace/kinds.h"
#include "desktop/workspace/listing.h"

namespace lunso::workspace {
namespace {

enum class ReadStatus {
  Ok,
  NotRegular,  // a folder, device, pipe or socket
  TooLarge,
  Failed,
};

// Opened for reading only: a named pipe does not hold the open, a terminal is not taken over.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Reads the whole regular file open as `fd` when it is at most `limit` bytes long. Its status
// comes first, from the descriptor, so an oversize file is refused unread; the read itself also
// stops past the limit, so a file that grows meanwhile cannot make it unbounded.
template <typename Buffer>
ReadStatus read_whole(int fd, std::uint64_t limit, Buffer& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadStatus::Failed;
  if (!S_ISREG(st.st_mode)) return ReadStatus::NotRegular;
  auto read = base::read_all<Buffer>(fd, limit);
  if (!read) return read.error() == EFBIG ? ReadStatus::TooLarge : ReadStatus::Failed;
  out = std::move(*read);
  return ReadStatus::Ok;
}

// The mapping of the byte-reading commands: every failure to find or read the file is
// "notFound".
Result<Bytes> read_bytes(int fd, std::uint64_t limit) {
  Bytes bytes;
  switch (read_whole(fd, limit, bytes)) {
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
  auto fd = open_resolved(placed->base, placed->rel, kReadFlags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_bytes(fd->get(), limit);
}

// Whether anything answers to the entry's own name, a link not followed (a dangling link, say),
// looked at in the entry's folder as opened below the base. A folder that cannot be opened shows
// nothing.
bool entry_is_there(std::string_view base, std::string_view rel) {
  auto parent = base::parent_path(rel);
  auto name = base::file_name(rel);
  if (!parent || !name) return false;
  auto folder = open_resolved(base, *parent, O_PATH | O_DIRECTORY);
  if (!folder) return false;
  struct stat st {};
  if (::fstatat(folder->get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

} // namespace

base::Json to_json(const FileStamp& stamp) {
  base::Json out = base::Json::object();
  out["size"] = stamp.size;
  out["modified"] = stamp.modified;
  return out;
}

Result<base::Fd> open_for_text(std::string_view base, std::string_view rel) {
  auto fd = open_resolved(base, rel, kReadFlags);
  if (fd || fd.error() != "notFound") return fd;
  return open_resolved(base, rel, O_PATH);
}

Result<std::string> read_text(std::string_view base, std::string_view rel) {
  auto fd = open_for_text(base, rel);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return text_of(fd->get(), rel);
}

Result<std::string> text_of(int fd, std::string_view rel) {
  // A file held without reading (there, inside, and yet not to be opened for reading: no
  // permission) is a failed read.
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0 || (mode & O_PATH) != 0) return fail("readFailed");
  std::string text;
  switch (read_whole(fd, text_limit(rel), text)) {
    case ReadStatus::Ok:
      break;
    case ReadStatus::TooLarge:
      return fail("tooLarge");
    case ReadStatus::NotRegular:
    case ReadStatus::Failed:
      return fail("readFailed");
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (base::is_valid_utf8(text)) return text;
  return fail(looks_binary(text) ? "notText" : "notUtf8");
}

Result<Bytes> read_image_file(std::string_view path) {
  auto fd = base::open_regular(AT_FDCWD, path);
  if (!fd) return fail("notFound");
  return read_bytes(fd->get(), kImageLimit);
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
  auto fd = open_resolved(placed->base, placed->rel, kReadFlags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_bytes(fd->get(), kImageLimit);
}

Result<FileStamp> workspace_file_stamp(vault::VaultState& vault, const opened::Opened* opened,
                                       std::string_view path) {
  auto placed = place(vault, opened, path);
  if (!placed) return std::unexpected(std::move(placed.error()));
  auto fd = open_resolved(placed->base, placed->rel, O_PATH);
  if (!fd) {
    if (fd.error() != "notFound") return std::unexpected(std::move(fd.error()));
    // Something that cannot be resolved yet is there (a dangling link) is not "missing".
    return fail(entry_is_there(placed->base, placed->rel) ? "unreadable" : "notFound");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail("unreadable");
  if (!S_ISREG(st.st_mode)) return fail("notFound");
  return FileStamp{static_cast<std::uint64_t>(st.st_size), modified_ms(st)};
}

} // namespace lunso::workspace
