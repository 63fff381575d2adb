#pragma once
// Finding workspace files by name: a breadth-first walk that collects the files whose
// lowercased name, or failing that whose lowercased path, contains one of a few forms.
// A newer request from the same window stops an older one's walk. The reply is the
// listings' FileList.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/workspace/listing.h"

namespace lunso::vault {
class VaultState;
}

namespace lunso::workspace {

using FindClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kFindTime{4};
inline constexpr std::size_t kMaxFindForms = 4;
inline constexpr std::size_t kMaxFormChars = 200;
inline constexpr std::uint64_t kDefaultFindLimit = 200;
inline constexpr std::uint64_t kMaxFindLimit = 500;

// Registers a new request of the window: its number (1 for the first of the process)
// becomes the window's newest.
std::uint64_t register_find(std::string_view window_label);

// Whether `number` is still the window's newest request.
bool is_newest_find(std::string_view window_label, std::uint64_t number);

// The first 4 forms, each cut to 200 characters, the empty ones dropped; neither trimmed
// nor lowercased.
std::vector<std::string> prepare_forms(std::span<const std::string> forms);

// 200 when absent; clamped to 1..500.
std::size_t find_limit(std::optional<std::uint64_t> limit);

struct FindRequest {
  std::string window_label;
  std::uint64_t number = 0;
  FindClock::time_point deadline;
  // Called before each folder is listed, after the deadline and newest-request checks pass
  // (tests use it to make things happen during a walk).
  std::function<void()> before_folder;
};

// The breadth-first walk from `root`.
FileList find_files(const std::string& root, std::span<const std::string> forms, std::size_t limit,
                      const FindRequest& request);

// The command: "noWorkspace" when no workspace is open (nothing is registered then).
std::expected<FileList, std::string> find_workspace_files(vault::VaultState& vault, std::string_view window_label,
                                                            std::span<const std::string> forms,
                                                            std::optional<std::uint64_t> limit);

} // namespace lunso::workspace
