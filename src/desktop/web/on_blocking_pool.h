#pragma once
// Waits of seconds for the main thread belong on the blocking pool: the calling task hands the
// wait to a job there and takes its answer.
#include <functional>
#include <memory>
#include <optional>

#include "base/sync.h"
#include "desktop/web/tab_host.h"

namespace lunso::web {

// Runs `job` on the blocking pool and answers its result; nothing when the job ended without one.
template <typename T>
std::optional<T> on_blocking_pool(TabHost& host, std::function<T()> job) {
  using Channel = base::OneShot<T>;
  auto [sender, receiver] = Channel::make();
  auto shared = std::make_shared<typename Channel::Sender>(std::move(sender));
  host.spawn_blocking([shared, job = std::move(job)]() mutable {
    // The sender ends with this job, answered or not, so the waiting task never hangs.
    auto sending = std::move(shared);
    try {
      sending->send(job());
    } catch (...) {
    }
  });
  return receiver.wait();
}

} // namespace lunso::web
