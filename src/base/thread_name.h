#pragma once
#include <string_view>

namespace lunso::base {

// Names the calling thread. Linux keeps at most 15 bytes; longer names are cut
// on a UTF-8 character boundary rather than refused.
void set_thread_name(std::string_view name);

} // namespace lunso::base
