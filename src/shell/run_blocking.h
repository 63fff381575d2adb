#pragma once
// Running one piece of blocking work on the blocking pool and waiting for its value.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/sync.h"
#include "shell/app_handle.h"

namespace lunso::shell {

// The value of `job` run on the blocking pool; nothing when it threw or was dropped unrun.
template <typename T>
std::optional<T> run_blocking(AppHandle& app, std::function<T()> job) {
  using Channel = base::OneShot<T>;
  auto [sender, receiver] = Channel::make();
  auto shared = std::make_shared<typename Channel::Sender>(std::move(sender));
  app.spawn_blocking([shared, job = std::move(job)]() mutable {
    // The sender ends with this run, answered or not, so the waiting side never hangs.
    auto sending = std::move(shared);
    try {
      sending->send(job());
    } catch (...) {
    }
  });
  return receiver.wait();
}

} // namespace lunso::shell
