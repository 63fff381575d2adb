#pragma once
// The system clipboard (the CLIPBOARD selection of the default display) through GTK 3. GTK's
// clipboard is touched on the main thread only: every operation hands its GTK step to the main
// thread with `on_main` and waits for the answer at most `limit`. Only owned values (pixels,
// texts, paths, booleans) come back across threads.
#include <glib.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "desktop/clipboard.h"
#include "shell/app_handle.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace lunso::os {

inline constexpr std::chrono::milliseconds kClipboardLimit{3000};

namespace detail {
// Runs `fn` once from an idle callback of the default main context, at GLib's idle priority.
// When the source goes away unrun, `fn` is dropped unrun.
void post_idle(std::function<void()> fn);
// Serves the default main context without blocking until `ready` holds or `deadline` passes;
// sleeps 5 ms only after an iteration that dispatched nothing.
void pump_until(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline);
}  // namespace detail

// Runs `step` on the main thread and answers the one value it sends, at once or later from a
// GTK callback; none when nothing arrived within `limit`. On the main thread the step runs at
// once and the default main context is served while waiting (the limit counted from the step's
// end); elsewhere the step is posted as an idle callback and the limit counts from the posting.
// A value sent after that is dropped.
template <typename T>
std::optional<T> on_main(shell::AppHandle& app, std::function<void(typename base::OneShot<T>::Sender)> step,
                         std::chrono::milliseconds limit = kClipboardLimit) {
  auto [sender, receiver] = base::OneShot<T>::make();
  if (app.on_main_thread()) {
    step(std::move(sender));
    std::optional<T> got;
    detail::pump_until(
        [&] {
          got = receiver.wait_for(std::chrono::milliseconds(0));
          return got.has_value();
        },
        std::chrono::steady_clock::now() + limit);
    if (!got) got = receiver.wait_for(std::chrono::milliseconds(0));
    return got;
  }
  auto held = std::make_shared<typename base::OneShot<T>::Sender>(std::move(sender));
  detail::post_idle([step = std::move(step), held] { step(std::move(*held)); });
  return receiver.wait_for(limit);
}

// A copy of an image's pixels that holds no GTK or GdkPixbuf object, so that it may leave the
// main thread.
class Pixels {
 public:
  static Pixels of(GdkPixbuf* image);
  // The image encoded anew as PNG; none when it cannot be rebuilt or encoded.
  std::optional<std::vector<unsigned char>> png() const;

 private:
  struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
  };
  std::unique_ptr<GBytes, BytesUnref> m_bytes;
  int m_colorspace = 0;
  bool m_alpha = false;
  int m_bits_per_sample = 0;
  int m_width = 0;
  int m_height = 0;
  int m_rowstride = 0;
};

std::optional<std::vector<unsigned char>> clipboard_png(shell::AppHandle& app,
                                                        std::chrono::milliseconds limit = kClipboardLimit);
std::optional<std::string> clipboard_text(shell::AppHandle& app, std::chrono::milliseconds limit = kClipboardLimit);
// "x-special/gnome-copied-files" first, then "text/uri-list"; both within the one limit.
std::vector<std::string> clipboard_files(shell::AppHandle& app, std::chrono::milliseconds limit = kClipboardLimit);
// Fails with "clipboard" when GTK refuses or does not answer in time; a late write still takes
// the clipboard.
std::expected<void, std::string> set_clipboard_files(shell::AppHandle& app, const std::vector<std::string>& paths,
                                                     const std::optional<std::string>& text,
                                                     std::chrono::milliseconds limit = kClipboardLimit);

// The four operations behind the program's clipboard interface. `app` must outlive it.
std::shared_ptr<clipboard::Clipboard> make_gtk_clipboard(shell::AppHandle& app,
                                                         std::chrono::milliseconds limit = kClipboardLimit);

} // namespace lunso::os
