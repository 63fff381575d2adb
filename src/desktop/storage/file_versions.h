#pragma once
// The store of file-version parts: one folder of the application data folder in which each
// part is a file named by 64 lower-case hexadecimal digits. A name stands for fixed bytes, so
// a part that exists is never rewritten. No lock guards the store: parts appear by an atomic
// rename, and pruning spares everything touched in the last ten minutes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::file_versions {

// Entries younger than this many whole seconds are never pruned.
inline constexpr std::int64_t kPruneAgeSeconds = 600;

// Exactly 64 bytes, each "0"-"9" or "a"-"f".
bool is_part_name(std::string_view name);

// <app_data>/file-versions/parts, created with its missing folders; the system's error text
// when a folder cannot be made.
std::expected<std::string, std::string> parts_dir(std::string_view app_data);

// One part of a request body: its name as the header gives it and where its bytes lie.
struct Part {
  std::string_view hash;
  std::uint64_t offset = 0;  // from the start of the body
  std::uint64_t length = 0;
};

// The parts of a request body: a big-endian u32 header length N, N bytes of header
// ("hash:length" entries separated by commas) and the parts' bytes in header order, which fill
// the rest of the body exactly. Nothing for any other body; the names are not checked here.
std::optional<std::vector<Part>> read_layout(std::span<const unsigned char> body);

// Stores the parts of a request body (read_layout).
// Errors: "invalid", "writeFailed" or the store-folder text. Parts stored before a failure stay.
std::expected<void, std::string> put_parts(std::string_view app_data, std::span<const unsigned char> body);

// The named parts concatenated in the order asked. Errors: "invalid", "missingPart" or the
// store-folder text.
std::expected<std::vector<unsigned char>, std::string> read_parts(std::string_view app_data,
                                                                   const std::vector<std::string>& hashes);

// The hashes not stored, each once in first-seen order; a stored part's modification time is
// set to now so that pruning spares it. Errors: "invalid" or the store-folder text.
std::expected<std::vector<std::string>, std::string> missing_parts(std::string_view app_data,
                                                                    const std::vector<std::string>& hashes);

// Removes every part or ".tmp" file not in `keep` and at least kPruneAgeSeconds old; answers
// how many were removed. Errors: "readFailed" or the store-folder text.
std::expected<std::uint64_t, std::string> prune_parts(std::string_view app_data,
                                                      const std::vector<std::string>& keep);

} // namespace lunso::file_versions
