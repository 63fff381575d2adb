// What a clipboard owner offers as a file list: "COPIED-FILES\0URI-LIST" (no NUL: an empty
// URI list). Every path read is absolute, holds no NUL and travels back from the
// reading child unchanged; no list passes the bound. The input read as the child's answer
// splits back into exactly the bytes it came from, or is refused.
#include <string>

#include "desktop/integration/clipboard_lists.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lunso;
  using fuzz::require;
  const std::string_view input = fuzz::text(data, size);
  const auto offered = fuzz::parts(input, 2);
  const auto paths = clipboard::files_of([&](const char* target) -> std::optional<std::string> {
    return std::string(offered[std::string_view(target) == "x-special/gnome-copied-files" ? 0 : 1]);
  });
  require(paths.size() <= clipboard::kMaxFiles);
  for (const auto& path : paths) require(path.starts_with('/') && path.find('\0') == std::string::npos);
  require(clipboard::split_paths(clipboard::join_paths(paths)) == paths);
  if (auto split = clipboard::split_paths(input)) require(clipboard::join_paths(*split) == input);
  return 0;
}
