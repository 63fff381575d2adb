#pragma once
// The system's side of the font list: fontconfig's `fc-list`, run once per script.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/integration/fonts.h"

namespace lunso::os::fonts {

// One face a line: file, index, first family, first style and weight, tab-separated.
inline constexpr std::string_view kFcListFormat = "%{file}\t%{index}\t%{family[0]}\t%{style[0]}\t%{weight}\n";

// How long the listing may take, from the call: a listing takes well under a second; a run that
// hangs is ended with its group, and the faces it printed by then are used.
inline constexpr std::chrono::milliseconds kFcListLimit{10000};

// What `fc-list` prints for the language, whole lines only; none when it cannot be started. It
// runs as the leader of a group of its own, with nothing open but its standard streams (no
// input, errors discarded) and with `env` (nothing: this process's environment), found through
// that environment's PATH.
std::optional<std::string> fc_list_output(std::string_view language,
                                          const std::optional<std::vector<std::string>>& env = std::nullopt,
                                          std::chrono::milliseconds limit = kFcListLimit);

// The faces chosen for each script in order; a script whose run cannot start has none. The
// scripts' runs go at the same time, all within `limit` from the call.
std::vector<::lunso::fonts::SystemFont> candidates(const std::optional<std::vector<std::string>>& env = std::nullopt,
                                                   std::chrono::milliseconds limit = kFcListLimit);

} // namespace lunso::os::fonts
