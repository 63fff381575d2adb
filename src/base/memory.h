#pragma once
// How the process's allocator hands memory back.

namespace lunso::base {

// Large blocks go back to the system as soon as they are freed, instead of staying in the
// allocator's heaps for reuse: a long line from a socket or a big file read whole must not
// leave the process that much larger once it is gone. Blocks from 1 MiB up are mapped on their
// own, and a heap's free top beyond 4 MiB is returned. Once, at process start, in both modes.
void return_large_blocks();

} // namespace lunso::base
