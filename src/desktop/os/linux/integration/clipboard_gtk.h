#pragma once
// The system clipboard (the CLIPBOARD selection of the default display) through GTK 3. GTK's
// clipboard is touched on the main thread only: every operation in this process hands its GTK
// step to the main thread with `on_main` and waits for the answer at most `limit`. Only owned
// values (texts, paths, booleans, encoded image bytes) come back across threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fork_server.h"
#include "base/sync.h"
#include "desktop/integration/clipboard.h"
#include "desktop/os/linux/integration/clipboard_reader.h"
#include "shell/app.h"
#include "shell/app_handle.h"

namespace lunso::os {

inline constexpr std::chrono::milliseconds kClipboardLimit{3000};
// How long a reading child may take to be ready to ask the owner, beside the limit, which
// covers the owner's transfer alone. A helper's worker forks and connects to the display in a
// tenth of a second; the program started in its clipboard mode loads its own libraries and the
// web engine's first: 0.3 s on an idle machine, 1.2 to 1.6 s with three busy loops beside it on
// its one processor, and past 3 s in a parallel build and test run. A child not ready in time
// is killed with its group and answers nothing.
inline constexpr std::chrono::milliseconds kReaderStartLimit{10000};

namespace detail {
// Runs `fn` once from an idle callback of the default main context, at GLib's idle priority.
// When the source goes away unrun, `fn` is dropped unrun.
void post_idle(std::function<void()> fn);
// Serves the default main context without blocking until `ready` holds or `deadline` passes;
// sleeps 5 ms only after an iteration that dispatched nothing.
void pump_until(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline);
// The value `receiver` gets, serving the default main context meanwhile (pump_until); none when
// nothing arrived by `deadline`.
template <typename T>
std::optional<T> pump_for(typename base::OneShot<T>::Receiver& receiver, std::chrono::steady_clock::time_point deadline) {
  std::optional<T> got;
  pump_until(
      [&] {
        got = receiver.wait_for(std::chrono::milliseconds(0));
        return got.has_value();
      },
      deadline);
  if (!got) got = receiver.wait_for(std::chrono::milliseconds(0));
  return got;
}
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
    return detail::pump_for<T>(receiver, std::chrono::steady_clock::now() + limit);
  }
  auto held = std::make_shared<typename base::OneShot<T>::Sender>(std::move(sender));
  detail::post_idle([step = std::move(step), held] { step(std::move(*held)); });
  return receiver.wait_for(limit);
}

// The clipboard helper in use. One that is found gone, or stuck and ended, is dropped: reads
// take the program's road until a new one, started from the same program on the main thread
// (a helper dies with the thread that started it), takes its place.
class HelperSlot : public std::enable_shared_from_this<HelperSlot> {
 public:
  explicit HelperSlot(std::shared_ptr<base::ForkServer> helper);
  // None while there is none.
  std::shared_ptr<base::ForkServer> current() const;
  // `failed` (the current helper, or one already replaced) can serve no more.
  void replace(const std::shared_ptr<base::ForkServer>& failed);

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<base::ForkServer> m_helper;
  const std::string m_program;
  bool m_starting = false;
};

// Where the reads run. GTK 3 cannot abandon a selection transfer once begun, and the owner
// decides how many bytes it sends: under X11 each read therefore runs in a child on the same
// display with a bounded address space, ended at the limit, whose bounded answer is all this
// process takes. The child is a worker of `helper` where there is one (a fork of a small
// program that has set up nothing: tens of milliseconds), else `program` (the program's own
// executable) started in its clipboard mode, which loads the whole program and its web engine
// again for each read; a read whose helper has gone or is stuck takes that road. Without an
// X11 display (a Wayland display, whose clipboard another client can read only while it has
// the focus) the reads run in this process.
struct Road {
  std::string program;
  std::optional<std::string> x11_display;  // none: read in this process
  std::shared_ptr<HelperSlot> helper;
};

// The name of the clipboard helper's program.
inline constexpr std::string_view kHelperName = "lunso-clipboard";

// Starts the clipboard helper installed with `program` (the program's own executable): beside
// it, else in ../libexec/lunso from its folder. None when there is none or it cannot be started.
// The helper dies with the calling thread: call it on the main thread.
std::shared_ptr<base::ForkServer> start_clipboard_helper(std::string_view program);

// The road for the app's display. Any thread.
Road road_for(shell::AppHandle& app, std::string program, std::shared_ptr<base::ForkServer> helper = nullptr);

// The environment variable that starts the program in its clipboard mode; its value names the
// read ("text", "png" or "files"). The second gives the time the owner's transfer may take
// once the child is ready (limit_text).
inline constexpr const char* kReaderVariable = "LUNSO_CLIPBOARD_READ";
inline constexpr const char* kTransferLimitVariable = "LUNSO_CLIPBOARD_TRANSFER_LIMIT";

// The clipboard mode: when the environment asks for it, reads the clipboard of its display as
// the road's child and answers the process status (0: the answer is on standard output; 1:
// nothing). None otherwise. Called first at the process entry.
std::optional<int> run_clipboard_reader_if_asked();

// The reads. What the owner sends is never taken, parsed or decoded on the main thread, whose
// main loop is served meanwhile when a read is called there. Reads run one at a time, of
// whatever kind. A read that has to wait takes the answer of the next read of its kind to
// start, which begins after it was asked: the wait costs none of its `limit` (that of the read
// it joins holds), and any number of waiting reads of one kind cost one more read. A read
// waits at most for one read of each kind before its own; each takes the owner's bytes within
// its limit, counted where it reads from a child once the child is ready to ask the owner
// (within kReaderStartLimit).
//
// The clipboard's image as GTK's image request would find it ("image/png", else "image/jpeg",
// "image/gif", "image/bmp", each tried when the one before gives nothing that decodes): the
// owner's PNG as it came when its header is sound, another format encoded anew as PNG at the
// fast setting, which may take kImageConversionLimit beyond `limit`. An image past the bounds
// answers none, as no image does.
std::optional<std::vector<unsigned char>> clipboard_png(shell::AppHandle& app, const Road& road,
                                                        std::chrono::milliseconds limit = kClipboardLimit);
// Past kMaxClipboardText: none.
std::optional<std::string> clipboard_text(shell::AppHandle& app, const Road& road,
                                          std::chrono::milliseconds limit = kClipboardLimit);
// "x-special/gnome-copied-files" first, then "text/uri-list" (clipboard::files_of).
std::vector<std::string> clipboard_files(shell::AppHandle& app, const Road& road,
                                         std::chrono::milliseconds limit = kClipboardLimit);
// Whether the web engine's own paste may read the clipboard (clipboard::probe_paste), all its
// reads within `limit` and their bounds; a failed probe carries the text it took by then. Waits
// up to `limit` and kPasteHandOver, and a child's start within kReaderStartLimit; called on the
// main thread, it serves the main loop meanwhile.
clipboard::PasteProbe clipboard_paste(shell::AppHandle& app, const Road& road,
                                      std::chrono::milliseconds limit = kClipboardLimit);
// The paste keys' choice for a probe's answer; a failed probe is logged, one line.
shell::PasteChoice paste_choice(clipboard::PasteProbe probe);
// Fails with "clipboard" when GTK refuses or does not answer in time; a late write still takes
// the clipboard. Always in this process, which then owns the clipboard.
std::expected<void, std::string> set_clipboard_files(shell::AppHandle& app, const std::vector<std::string>& paths,
                                                     const std::optional<std::string>& text,
                                                     std::chrono::milliseconds limit = kClipboardLimit);

// The four operations behind the program's clipboard interface, reading through `helper` or
// `program` where the display allows (road_for). `app` must outlive it.
std::shared_ptr<clipboard::Clipboard> make_gtk_clipboard(shell::AppHandle& app, std::string program,
                                                         std::shared_ptr<base::ForkServer> helper = nullptr,
                                                         std::chrono::milliseconds limit = kClipboardLimit);

} // namespace lunso::os
