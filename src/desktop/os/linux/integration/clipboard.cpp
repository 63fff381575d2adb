/*
 * Reads images, text and file lists from the system clipboard and puts file lists with their text
 * on it. A read fixes its deadline, moves to a pool thread if it was called on the main one, waits
 * for the single read turn, then takes one of two roads. With an X11 display name it asks a child:
 * the helper first, or else this program started again as a reader. Without one it asks GTK
 * through `on_main`, whose posted steps need the main loop served meanwhile. Writes take no turn;
 * their payloads stay in a main-thread set until GTK clears them.
 */
#include "desktop/os/linux/integration/clipboard.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <thread>
#include <unordered_set>

#include "base/child_process.h"
#include "base/fd.h"
#include "base/fork_server.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/integration/clipboard_lists.h"

namespace lunso::os {
namespace detail {

void post_idle(std::function<void()> fn) {
  // GLib owns the heap copy of `fn` and frees it through the last argument, whether the source ran
  // or was destroyed first, so the callback itself must not delete it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// `ready` is asked before each iteration but not after the last one, and not at all when
// `deadline` has already passed. A caller that cares about a value arriving at the very end must
// check once more, as `on_main` does.
void pump_until(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline) {
  GMainContext* context = g_main_context_default();
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return;
    if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace detail

namespace {

using std::chrono::milliseconds;

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

using Files = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The cast cuts toward zero: 0.9 ms left gives 0, and a passed deadline gives 0 or less. Callers
// therefore treat anything not above zero as expired.
milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// Reads run one at a time: a page that asks again and again gets at most one child (or one
// transfer) at a time, and one bounded answer held.
class ReadTurn {
 public:
  // Waits for the slot until `deadline` at the latest. The object exists even when the wait
  // failed, so test it before reading.
  explicit ReadTurn(Clock::time_point deadline) : m_held(slot().try_acquire_until(deadline)) {}
  ~ReadTurn() {
    // A turn that was not obtained must not release: that would let a second read in beside the
    // one still running.
    if (m_held) slot().release();
  }
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;
  explicit operator bool() const { return m_held; }

 private:
  static std::binary_semaphore& slot() {
    // One slot for the whole process, shared by image, text and file reads alike.
    static std::binary_semaphore one(1);
    return one;
  }
  bool m_held;
};

// Runs `read` (which keeps to `deadline` itself) away from the main thread. Called there, it
// runs on the blocking pool while the main loop is served, so that this process still answers
// a reader of its own clipboard; `none` when no answer came by the deadline.
template <typename T>
T away_from_main(shell::AppHandle& app, Clock::time_point deadline, T none, std::function<T()> read) {
  if (!app.on_main_thread()) {
    // The turn is held until `read` has returned its value, so the next read starts after this
    // one's child or transfer is finished.
    ReadTurn turn(deadline);
    if (!turn) return none;
    return read();
  }
  auto [sender, receiver] = base::OneShot<T>::make();
  // The shared pointer keeps the closure copyable while the sender is moved in just once.
  auto held = std::make_shared<typename base::OneShot<T>::Sender>(std::move(sender));
  app.spawn_blocking([held, deadline, read = std::move(read)] {
    ReadTurn turn(deadline);
    // Without a turn nothing is sent, and the caller on the main thread ends with `none`.
    if (turn) held->send(read());
  });
  std::optional<T> got = detail::pump_for<T>(receiver, deadline);
  return got ? std::move(*got) : std::move(none);
}

// ---- Reading in a child -----------------------------------------------------------------------

// The reading child's answer: at most `max` bytes, or none (nothing there, a refusal, a child
// that died or ran past the deadline, which is then killed with its group).
std::optional<std::string> read_in_child(const Road& road, const char* what, std::size_t max,
                                         Clock::time_point deadline) {
  const milliseconds left = left_until(deadline);
  if (left <= milliseconds(0) || !road.x11_display) return std::nullopt;
  if (road.helper) {
    // The request is the kind, a NUL and the display name, such as "png", NUL, ":0". The NUL is
    // added as a char because appending it as a C string would add nothing.
    std::string request = std::string(what) + '\0' + *road.x11_display;
    // An answer from the helper is final. Only a failed exchange goes on to start the program,
    // with whatever time is left.
    auto answer = road.helper->ask(request, max, deadline);
    if (answer) return std::move(*answer);
    // The helper is gone (or cannot take this display's name): the program itself reads.
    if (left_until(deadline) <= milliseconds(0)) return std::nullopt;
  }
  base::ChildSpec cmd;
  cmd.program = road.program;
  cmd.argv = {road.program};
  // This variable is what makes the started program act as a reader, in
  // `run_clipboard_reader_if_asked`, and write its answer to the pipe on its standard output.
  base::set_env(cmd, kReaderVariable, what);
  base::set_env(cmd, "DISPLAY", *road.x11_display);
  for (const auto& [name, value] : kReaderEnvironment) base::set_env(cmd, name, value);
  cmd.out = base::Stdio::Pipe;
  cmd.new_group = true;
  cmd.die_with_parent = true;
  cmd.max_address_space = kReaderAddressSpace;
  // The one byte beyond `max` tells a full answer from one that is too long: with `max` 10, ten
  // bytes pass and eleven are refused below, not cut short.
  auto run = base::run_to_end(cmd, max + 1, left_until(deadline), base::OnLimit::KillGroup);
  if (!run || run->timed_out || base::exit_code(run->status) != 0 || run->out.size() > max) return std::nullopt;
  return std::move(run->out);
}

// ---- Reading in this process ------------------------------------------------------------------

// What a request's callback needs: where to send, and how much it takes.
template <typename T>
struct Request {
  typename base::OneShot<T>::Sender sender;
  std::size_t max;
};

// One target's bytes through the main thread; none past the deadline. Not on the main thread.
std::optional<std::string> fetch_here(shell::AppHandle& app, const char* target, std::size_t max,
                                      Clock::time_point deadline) {
  using Got = std::optional<std::string>;
  // Taken anew from the shared deadline for each target, so trying several targets does not extend
  // the read.
  const milliseconds left = left_until(deadline);
  if (left <= milliseconds(0)) return std::nullopt;
  auto got = on_main<Got>(
      app,
      [target, max](base::OneShot<Got>::Sender sender) {
        // The step may still run after this function has given up waiting, so `target` must point
        // to storage that outlives the call, such as a literal.
        gtk_clipboard_request_contents(
            system_clipboard(), gdk_atom_intern(target, FALSE),
            [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
              // The callback takes the request over and frees it, also when it comes after the
              // wait has ended and the value is dropped.
              std::unique_ptr<Request<Got>> request(static_cast<Request<Got>*>(user));
              request->sender.send(bytes_within(data, request->max));
            },
            new Request<Got>{std::move(sender), max});
      },
      left);
  // The outer optional is empty when no answer came in time, the inner one when the answer held
  // nothing usable; callers see both as none.
  return got ? std::move(*got) : std::nullopt;
}

std::optional<std::string> text_here(shell::AppHandle& app, Clock::time_point deadline) {
  using Got = std::optional<std::string>;
  const milliseconds left = left_until(deadline);
  if (left <= milliseconds(0)) return std::nullopt;
  auto text = on_main<Got>(
      app,
      [](base::OneShot<Got>::Sender sender) {
        gtk_clipboard_request_text(
            system_clipboard(),
            [](GtkClipboard*, const gchar* text, gpointer user) {
              std::unique_ptr<Request<Got>> request(static_cast<Request<Got>*>(user));
              // GTK passes null when it finds no text. Text longer than `max` gives none, not a
              // shortened copy; exactly `max` bytes still pass.
              const std::size_t length = text ? std::strlen(text) : 0;
              request->sender.send(text && length <= request->max ? Got(std::string(text, length)) : Got());
            },
            new Request<Got>{std::move(sender), kMaxClipboardText});
      },
      left);
  return text ? std::move(*text) : std::nullopt;
}

// ---- Writing ---------------------------------------------------------------------------------

enum Info : guint { kCopiedFiles = 0, kUriList = 1, kText = 2 };

// The payloads of each write GTK holds. Main thread only: GTK may clear a write while refusing
// it, so whether a refused write's payloads are still ours is looked up here.
std::unordered_set<clipboard::Payloads*>& held_payloads() {
  static std::unordered_set<clipboard::Payloads*> held;
  return held;
}

// GTK calls this whenever a reader asks for one of the offered targets, with the `info` number of
// its table entry: "text/uri-list" arrives as 1 and gets `uri_list`. GTK copies the bytes, so the
// payloads stay whole for the next reader.
void serve_payload(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user) {
  const auto* p = static_cast<const clipboard::Payloads*>(user);
  if (info == kCopiedFiles || info == kUriList) {
    const std::string& bytes = info == kCopiedFiles ? p->gnome_copied_files : p->uri_list;
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
    return;
  }
  // GTK encodes the UTF-8 text to suit the requested target, which lets all five text names share
  // one payload.
  gtk_selection_data_set_text(selection, p->text.data(), static_cast<gint>(p->text.size()));
}

void clear_payloads(GtkClipboard*, gpointer user) {
  auto* p = static_cast<clipboard::Payloads*>(user);
  // Erasing first makes the set decide who deletes: whichever of this and `write_payloads` finds
  // the pointer there frees it, the other leaves it alone.
  if (held_payloads().erase(p)) delete p;
}

bool write_payloads(std::unique_ptr<clipboard::Payloads> payloads) {
  static const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kCopiedFiles},
      {const_cast<gchar*>("text/uri-list"), 0, kUriList},
      {const_cast<gchar*>("UTF8_STRING"), 0, kText},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
      {const_cast<gchar*>("text/plain"), 0, kText},
      {const_cast<gchar*>("STRING"), 0, kText},
      {const_cast<gchar*>("TEXT"), 0, kText},
  };
  clipboard::Payloads* raw = payloads.release();
  // Must come before the call to GTK, which may run `clear_payloads` during it; a pointer not yet
  // listed would not be freed there.
  held_payloads().insert(raw);
  bool ok = gtk_clipboard_set_with_data(system_clipboard(), targets, G_N_ELEMENTS(targets), serve_payload,
                                        clear_payloads, raw);
  if (!ok && held_payloads().erase(raw)) delete raw;
  return ok;
}

class GtkClipboardBridge final : public clipboard::Clipboard {
 public:
  GtkClipboardBridge(shell::AppHandle& app, Road road, milliseconds limit)
      : m_app(app), m_road(std::move(road)), m_limit(limit) {}
  std::optional<std::vector<unsigned char>> png() override { return clipboard_png(m_app, m_road, m_limit); }
  std::optional<std::string> text() override { return clipboard_text(m_app, m_road, m_limit); }
  std::vector<std::string> files() override { return clipboard_files(m_app, m_road, m_limit); }
  std::expected<void, std::string> set_files(const std::vector<std::string>& paths,
                                             const std::optional<std::string>& text) override {
    return set_clipboard_files(m_app, paths, text, m_limit);
  }

 private:
  shell::AppHandle& m_app;
  const Road m_road;
  milliseconds m_limit;
};

} // namespace

// The display name stays empty when the display is not X11 or the main thread does not answer
// within the default limit; reads then go through GTK in this process.
Road road_for(shell::AppHandle& app, std::string program, std::shared_ptr<base::ForkServer> helper) {
  using Name = std::optional<std::string>;
  auto display = on_main<Name>(app, [](base::OneShot<Name>::Sender sender) {
    GdkDisplay* display = gdk_display_get_default();
    // The X11 display's type by name: its header brings Xlib's macros along.
    const GType x11 = g_type_from_name("GdkX11Display");
    // The type lookup gives 0 while GDK's X11 backend has not registered its type, so it is tested
    // before the instance check.
    const bool on_x11 = display && x11 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11);
    sender.send(on_x11 ? Name(gdk_display_get_name(display)) : Name());
  });
  return Road{std::move(program), display ? std::move(*display) : std::nullopt, std::move(helper)};
}

std::optional<std::vector<unsigned char>> clipboard_png(shell::AppHandle& app, const Road& road, milliseconds limit) {
  using Png = std::optional<std::vector<unsigned char>>;
  // Set before the turn is awaited, so waiting counts: with a limit of 3000 ms and 1000 ms spent
  // in the queue, 2000 ms remain for the read.
  const auto deadline = Clock::now() + limit;
  // `road` and `deadline` are copied because a pool task can outlast this call once the main
  // thread stops waiting; `app` is a reference and must outlive the task.
  return away_from_main<Png>(app, deadline, std::nullopt, [&app, road, deadline]() -> Png {
    if (road.x11_display) {
      auto png = read_in_child(road, "png", kMaxImageData, deadline);
      // A child that gives nothing ends the read; GTK in this process is not tried as a second
      // road.
      if (!png) return std::nullopt;
      return std::vector<unsigned char>(png->begin(), png->end());
    }
    return image_of([&](const char* target) { return fetch_here(app, target, kMaxImageData, deadline); });
  });
}

std::optional<std::string> clipboard_text(shell::AppHandle& app, const Road& road, milliseconds limit) {
  using Text = std::optional<std::string>;
  const auto deadline = Clock::now() + limit;
  return away_from_main<Text>(app, deadline, std::nullopt, [&app, road, deadline]() -> Text {
    auto text = road.x11_display ? read_in_child(road, "text", kMaxClipboardText, deadline) : text_here(app, deadline);
    if (!text) return std::nullopt;
    return base::lossy_utf8(*text);
  });
}

std::vector<std::string> clipboard_files(shell::AppHandle& app, const Road& road, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  return away_from_main<Files>(app, deadline, Files(), [&app, road, deadline]() -> Files {
    if (road.x11_display) {
      // Paths of at most the list's bytes, each with its NUL.
      auto joined = read_in_child(road, "files", clipboard::kMaxFileListBytes + clipboard::kMaxFiles, deadline);
      if (!joined) return {};
      return clipboard::split_paths(*joined).value_or(Files());
    }
    return clipboard::files_of(
        [&](const char* target) { return fetch_here(app, target, clipboard::kMaxFileListBytes, deadline); });
  });
}

std::expected<void, std::string> set_clipboard_files(shell::AppHandle& app, const std::vector<std::string>& paths,
                                                     const std::optional<std::string>& text, milliseconds limit) {
  // Built on the calling thread and shared with the step, which keeps the payloads alive if it
  // runs after the wait has ended.
  auto payloads = std::make_shared<clipboard::Payloads>(clipboard::payloads(paths, text));
  auto written = on_main<bool>(
      app,
      [payloads](base::OneShot<bool>::Sender sender) {
        sender.send(write_payloads(std::make_unique<clipboard::Payloads>(std::move(*payloads))));
      },
      limit);
  if (!written || !*written) return std::unexpected(std::string("clipboard"));
  return {};
}

std::shared_ptr<clipboard::Clipboard> make_gtk_clipboard(shell::AppHandle& app, std::string program,
                                                         std::shared_ptr<base::ForkServer> helper, milliseconds limit) {
  // Finding the road may wait for the main thread under the default limit; `limit` applies to the
  // later operations.
  return std::make_shared<GtkClipboardBridge>(app, road_for(app, std::move(program), std::move(helper)), limit);
}

// None means this is an ordinary start and the caller carries on. Otherwise the number is the
// reader's result. The parent takes all of standard output as the answer, so nothing else may be
// written there.
std::optional<int> run_clipboard_reader_if_asked() {
  const char* what = std::getenv(kReaderVariable);
  if (!what) return std::nullopt;
  return answer_parent(what, [](std::string_view answer) {
    return base::write_fully(STDOUT_FILENO, answer.data(), answer.size()).has_value();
  });
}

std::shared_ptr<base::ForkServer> start_clipboard_helper(std::string_view program) {
  std::string folder = base::parent_path(program).value_or("");
  if (folder.empty()) folder = ".";
  for (const std::string& place : {folder + "/" + std::string(kHelperName),
                                   folder + "/../libexec/lunso/" + std::string(kHelperName)}) {
    // The first executable found decides, beside the program before the libexec folder; the second
    // place is not tried if starting the first fails. With null, `read_in_child` starts the
    // program itself for each read.
    if (::access(place.c_str(), X_OK) == 0) return base::ForkServer::start(place);
  }
  return nullptr;
}

} // namespace lunso::os
