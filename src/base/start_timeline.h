#pragma once
// Marks on the way from the start of the process to the first page shown, for finding where
// start-up time goes. Off unless the variable LUNSO_START_TIMELINE is set to something other
// than "" or "0"; then each mark is one line on standard error:
//   lunso-start <microseconds of the monotonic clock> us <what>
// The clock is g_get_monotonic_time's (CLOCK_MONOTONIC), so another process, such as the
// start-up benchmark, can set the marks against its own times.
#include <string_view>

namespace lunso::base {

inline constexpr const char* kStartTimelineVariable = "LUNSO_START_TIMELINE";

// Whether the marks are written (the variable is read once).
bool start_timeline_on();

// Writes one mark when the timeline is on; costs one test otherwise.
void start_mark(std::string_view what);

} // namespace lunso::base
