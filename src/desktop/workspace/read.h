#pragma once
// Reading single files of the open workspace, or of a file opened with the application: text
// for the editors, raw bytes for documents, PDFs and images, and a file's size and time. Each
// read loads one whole file, bounded by its kind's size limit; an oversize file is refused from
// its status before any byte is read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "desktop/workspace/resolve.h"

namespace lunso::workspace {

using Bytes = std::vector<unsigned char>;

// A file's length and last modification time (milliseconds since the epoch; 0 when unknown or
// before 1970).
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const FileStamp&) const = default;
};

// {"size", "modified"} in this order.
base::Json to_json(const FileStamp& stamp);

// The text of the file `rel` names inside `base`: a leading byte order mark dropped, the rest
// answered when it is valid UTF-8 (NUL bytes included). Codes of `resolve`, then "notFound",
// "readFailed" (not a regular file, or it cannot be read), "tooLarge" (over `text_limit`),
// "notText" (a control byte other than tab, line feed, form feed or carriage return: binary) and
// "notUtf8" (text in another encoding).
Result<std::string> read_text(std::string_view base, std::string_view rel);

// The file `rel` names inside `base` opened once, for reading where it may be read, else held
// without reading (it is there, inside, but may not be read): for a caller that wants both its
// place and, where it can be had, its text. Codes of `resolve`.
Result<base::Fd> open_for_text(std::string_view base, std::string_view rel);

// The text of the file open as `fd`, by the rules of `read_text` (`rel` gives the size limit);
// "readFailed" also for a file held without reading.
Result<std::string> text_of(int fd, std::string_view rel);

// The bytes of an image file at an absolute path: "notFound" (missing, not a regular file or
// unreadable) or "tooLarge" (over 10 MiB).
Result<Bytes> read_image_file(std::string_view path);

// The commands. `path` is workspace-relative or an "ext:" key; `opened` may be null (no
// registry: every key is unknown).
Result<std::string> read_workspace_file(vault::VaultState& vault, const opened::Opened* opened,
                                        std::string_view path);
Result<Bytes> read_workspace_document(vault::VaultState& vault, const opened::Opened* opened,
                                      std::string_view path);
Result<Bytes> read_workspace_pdf(vault::VaultState& vault, const opened::Opened* opened, std::string_view path);
Result<Bytes> read_workspace_image(vault::VaultState& vault, const opened::Opened* opened, std::string_view path);
Result<FileStamp> workspace_file_stamp(vault::VaultState& vault, const opened::Opened* opened,
                                       std::string_view path);

} // namespace lunso::workspace
