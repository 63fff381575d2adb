#pragma once
// The system clipboard (the CLIPBOARD selection of the default display) through GTK 3. GTK's
// clipboard is touched on the main thread only: every operation hands its GTK step to the main
// thread with `on_main` and waits for the answer at most `limit`. Only owned values (texts,
// paths, booleans, encoded image bytes) come back across threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "desktop/clipboard.h"
#include "shell/app_handle.h"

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

// The largest image decoded from the clipboard: 256 megapixels of four bytes. Far above any
// screenshot or photo; past it an image costs gigabytes, and past 2^31 bytes GdkPixbuf's own
// arithmetic overflows.
inline constexpr std::uint64_t kMaxImageBytes = 1ull << 30;

enum class ImageRefusal {
  NotAnImage,  // the bytes do not decode as the format they were offered as
  TooLarge,    // width x height x 4 passes kMaxImageBytes
};

// Encoded image bytes an owner offered under `mime_type` ("image/png", "image/jpeg", ...),
// decoded by that format's loader and encoded anew as PNG. The image's size is read from its
// header and checked against kMaxImageBytes before a pixel is decoded or allocated. Runs on any
// thread; it touches no GTK object.
std::expected<std::vector<unsigned char>, ImageRefusal> png_of(std::string_view mime_type, std::string_view encoded);

// The clipboard's image as GTK's image request would find it ("image/png", else "image/jpeg",
// "image/gif", "image/bmp", each tried when the one before gives nothing that decodes), encoded
// anew as PNG. Only the encoded bytes are taken on the main thread; the decoding runs on the
// calling thread. An image past kMaxImageBytes answers none, as no image does. All requests
// share the one limit.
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
