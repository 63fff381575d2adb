#include "base/start_timeline.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace lunso::base {

bool start_timeline_on() {
  static const bool on = [] {
    const char* value = std::getenv(kStartTimelineVariable);
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return on;
}

void start_mark(std::string_view what) {
  if (!start_timeline_on()) return;
  std::string line = "lunso-start " + std::to_string(g_get_monotonic_time()) + " us ";
  line += what;
  line += '\n';
  // One write per mark, so that marks from several threads never interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace lunso::base
