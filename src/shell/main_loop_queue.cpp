#include "shell/main_loop_queue.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>

#include "base/fd.h"
#include "base/os_error.h"

namespace lunso::shell {
namespace {

// What the loop's source and the queue's wake share. The source owns its own reference, so a
// queue that goes away while the loop is in its callback leaves nothing dangling.
struct Wakeup {
  base::Fd fd;
  std::weak_ptr<MainQueue> queue;
};

gboolean on_queue_wakeup(gint fd, GIOCondition, gpointer data) {
  std::uint64_t count = 0;
  // Read first: posts made while the queue drains write again and are seen by the next turn.
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  if (auto queue = static_cast<std::shared_ptr<Wakeup>*>(data)->get()->queue.lock()) queue->drain();
  return G_SOURCE_CONTINUE;
}

void drop_queue_wakeup(gpointer data) { delete static_cast<std::shared_ptr<Wakeup>*>(data); }

// Detaches the loop's source when the queue's wake function, its last holder, goes.
struct WakeSource {
  std::shared_ptr<Wakeup> wakeup;
  GSource* source = nullptr;
  ~WakeSource() {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

} // namespace

std::expected<std::shared_ptr<MainQueue>, std::string> main_loop_queue(GMainContext* context) {
  auto wakeup = std::make_shared<Wakeup>();
  wakeup->fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup->fd) return std::unexpected(base::last_os_error_text());
  auto source = std::make_shared<WakeSource>();
  source->wakeup = wakeup;
  source->source = g_unix_fd_source_new(wakeup->fd.get(), G_IO_IN);
  g_source_set_callback(source->source, G_SOURCE_FUNC(on_queue_wakeup),
                        new std::shared_ptr<Wakeup>(wakeup), drop_queue_wakeup);
  // Work that runs a nested loop (a modal dialog, a wait for the clipboard) must not stop the
  // work posted meanwhile.
  g_source_set_can_recurse(source->source, TRUE);
  g_source_attach(source->source, context);
  auto queue = std::make_shared<MainQueue>([source] {
    const std::uint64_t one = 1;
    while (::write(source->wakeup->fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  wakeup->queue = queue;
  return queue;
}

} // namespace lunso::shell
