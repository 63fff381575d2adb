#pragma once
// Saving a page shown in a web tab into the open workspace: the captured page (HTML text or the
// bytes of a PDF) becomes a new file in the folder "Websites" at the workspace root, named after
// the page's title. An earlier page is never replaced.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "desktop/workspace/resolve.h"

namespace lunso::workspace {

inline constexpr std::string_view kPagesFolder = "Websites";
inline constexpr std::string_view kDefaultPageName = "Web page";
// The most bytes a page's file name takes before a free name's counter: file names hold 255.
inline constexpr std::size_t kPageNameBytes = 240;

// The file name for a page: the title with control characters and " * / : < > ? \ | made
// spaces, white space collapsed, cut to 80 characters, trimmed of white space and "." at both
// ends, then cut by whole characters (and trimmed again) to at most `kPageNameBytes` bytes with
// its extension ("Web page" when nothing is left), then "." and the extension. A name that the
// workspace name check refuses becomes "Web page." and the extension.
std::string page_file_name(std::string_view title, std::string_view extension);

// Stores the page's bytes as a new file of "Websites" (created when missing) and answers its
// workspace-relative path. "noWorkspace", "notFound" (the folder cannot be created or the file
// cannot be written), the codes of `resolve`, "exists" ("Websites" is not a folder). Runs on
// the caller's thread.
Result<std::string> save_web_page(vault::VaultState& vault, std::string_view title, std::string_view extension,
                                  std::span<const unsigned char> bytes);

} // namespace lunso::workspace
