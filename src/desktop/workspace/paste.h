#pragma once
// File contents that the interface holds itself: the files of a paste, staged one per call in a
// private folder of the system temporary folder and added to the pending attachments; a pasted
// image, stored in a note's media folder; and the bytes of an image the user dropped.
//
// The two raw-body commands take their text parameters from request headers ("x-index",
// "x-name", "x-note"): names matched without regard to case, values percent-decoded, and a value
// holding anything but tabs and visible ASCII treated as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/workspace/attachments.h"
#include "desktop/workspace/import.h"
#include "desktop/workspace/resolve.h"
#include "desktop/workspace/read.h"
#include "shell/invoke.h"

namespace lunso::workspace {

inline constexpr std::uint64_t kPastedImageLimit = 52'428'800;  // 50 MiB, that size included
inline constexpr std::string_view kDefaultPastedName = "Pasted file";

// The value of the header `name` (any case) when it is made only of tabs and visible ASCII.
std::optional<std::string> header_value(const shell::Headers& headers, std::string_view name);

// An "x-index" value: decimal digits after at most one "+", at least one digit, no overflow.
std::optional<std::uint64_t> parse_index(std::string_view text);

// Opens the paste staging folder, making it (mode 0700, in one step) when it is missing. An
// existing one is used only when it is a real folder (not a link) owned by this user with no
// permission for group or others. Invalid when neither holds.
UniqueFd open_staging(const std::string& path);

// The commands. `body` is null when the call carried JSON instead of raw bytes ("invalid").
// `stage_pasted` holds the pending list's lock from the batch reset until the file is written
// and its path appended. It stages into "<staging>/<batch>/<index>/<name>": index 0 opens a new
// batch folder and drops the earlier files the pending list still held, never those an attach
// has taken.
Result<void> stage_pasted(PendingAttachments& pending, const shell::Headers& headers, const shell::Bytes* body);
Result<std::string> save_pasted_image(vault::VaultState& vault, const shell::Headers& headers,
                                      const shell::Bytes* body);
// Only a path of the last drop is read; the drop list is copied, not taken.
Result<Bytes> read_dropped_image(Drops& drops, std::string_view path);

} // namespace lunso::workspace
