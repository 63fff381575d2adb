#include "base/memory.h"

#include <malloc.h>

namespace lunso::base {

void return_large_blocks() {
  // Fixed values also switch off the allocator's own raising of both thresholds, which after
  // one large block would keep every later one up to 32 MiB in the heaps.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

} // namespace lunso::base
