#pragma once
// A MainQueue drained by a GLib main loop: the GLib side of the main thread's work queue.
#include <expected>
#include <memory>
#include <string>

#include "shell/main_queue.h"

typedef struct _GMainContext GMainContext;

namespace lunso::shell {

// A queue whose posts run on the thread that iterates `context` (the default context when
// null). The loop watches an eventfd, and a post that finds the queue idle writes to it: no lock
// of the loop's is taken by the posting thread, so the woken loop never waits for the poster to
// let go of one (as it does after an idle source attached from another thread) and is woken
// once per batch of posts. The loop drains again inside a nested loop that one of its items
// runs. The system's error text when no eventfd can be made. The queue is bound to no thread
// yet: the loop's thread calls bind_to_current_thread.
std::expected<std::shared_ptr<MainQueue>, std::string> main_loop_queue(GMainContext* context);

} // namespace lunso::shell
