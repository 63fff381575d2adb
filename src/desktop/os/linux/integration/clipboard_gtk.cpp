#include "desktop/os/linux/integration/clipboard_gtk.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "base/child_process.h"
#include "base/fd.h"
#include "base/fork_server.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/integration/clipboard_lists.h"

namespace lunso::os {
namespace detail {

void post_idle(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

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

milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// ---- Taking turns ----------------------------------------------------------------------------

// Reads run one at a time, of whatever kind, in the order they were first asked: a page that
// asks again and again gets at most one child (or one transfer) at a time.
class Turns {
 public:
  static Turns& one() {
    static Turns turns;
    return turns;
  }
  std::uint64_t ticket() {
    std::lock_guard lock(m_mutex);
    return m_next++;
  }
  // Returns once every ticket before `ticket` is done. Each turn ends by its read's own deadline.
  void wait(std::uint64_t ticket) {
    std::unique_lock lock(m_mutex);
    m_turn.wait(lock, [&] { return m_serving == ticket; });
  }
  void done() {
    {
      std::lock_guard lock(m_mutex);
      ++m_serving;
    }
    m_turn.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_turn;
  std::uint64_t m_next = 0;
  std::uint64_t m_serving = 0;
};

// The reads of one kind (one answer type): one waits for its turn at a time, and whoever asks
// meanwhile takes its answer, read after they asked.
template <typename T>
class Flights {
 public:
  static Flights& of_kind() {
    static Flights flights;
    return flights;
  }

  T take(const std::function<T()>& read) {
    std::unique_lock lock(m_mutex);
    if (m_waiting) {
      std::shared_ptr<Flight> flight = m_waiting;
      ++flight->riders;
      m_landed.wait(lock, [&] { return flight->landed; });
      return *flight->answer;
    }
    auto flight = m_waiting = std::make_shared<Flight>();
    const std::uint64_t ticket = Turns::one().ticket();
    lock.unlock();
    Turns::one().wait(ticket);
    lock.lock();
    // From here on a new read waits for the next one.
    m_waiting.reset();
    lock.unlock();
    // An empty T is each kind's "nothing"; one that cannot be read (out of memory) lets the
    // turns go on.
    T answer{};
    try {
      answer = read();
    } catch (...) {
    }
    Turns::one().done();
    lock.lock();
    if (flight->riders > 0) flight->answer = std::make_shared<const T>(answer);
    flight->landed = true;
    lock.unlock();
    m_landed.notify_all();
    return answer;
  }

 private:
  struct Flight {
    int riders = 0;
    bool landed = false;
    std::shared_ptr<const T> answer;
  };
  std::mutex m_mutex;
  std::condition_variable m_landed;
  std::shared_ptr<Flight> m_waiting;  // asked for, not started
};

// Runs `read` (which keeps to its deadlines itself) in its turn (Flights), away from the main
// thread; an empty T is each kind's "nothing". Called there, it runs on the blocking pool while the main loop is served, so that
// this process still answers a reader of its own clipboard.
template <typename T>
T in_turn(shell::AppHandle& app, milliseconds limit, std::function<T()> read) {
  if (!app.on_main_thread()) return Flights<T>::of_kind().take(read);
  auto [sender, receiver] = base::OneShot<T>::make();
  auto held = std::make_shared<typename base::OneShot<T>::Sender>(std::move(sender));
  app.spawn_blocking([held, read = std::move(read)] { held->send(Flights<T>::of_kind().take(read)); });
  // Every turn ends by its own deadline: this read's, and one of each kind before it. The bound
  // holds should the pool drop the task.
  const auto most = 4 * (kReaderStartLimit + limit + kImageConversionLimit);
  std::optional<T> got = detail::pump_for<T>(receiver, Clock::now() + most);
  if (!got) return T{};
  return std::move(*got);
}

// ---- Reading in a child -----------------------------------------------------------------------

// When a read through a child must have its answer: the child's start, the owner's transfer
// within `limit` once the child is ready, and `after` for the child's own work on the bytes.
Clock::time_point child_deadline(milliseconds limit, Clock::duration after = Clock::duration::zero()) {
  return Clock::now() + kReaderStartLimit + limit + after;
}

// The reading child's answer: at most `max` bytes, or none (nothing there, a refusal, a child
// that died or ran past its time, which is then killed with its group). The owner's bytes must
// be in within `transfer_limit` of the child being ready to ask for them, the answer by
// `deadline`, which covers the start of every child the read runs.
std::optional<std::string> read_in_child(const Road& road, const char* what, std::size_t max,
                                         milliseconds transfer_limit, Clock::time_point deadline) {
  if (left_until(deadline) <= milliseconds(0) || !road.x11_display) return std::nullopt;
  if (auto helper = road.helper ? road.helper->current() : nullptr) {
    auto answer = helper->ask(reader_request(what, *road.x11_display, transfer_limit), max, deadline);

    if (answer) return std::move(*answer);
    // The helper is gone, or was stuck and has been ended: a new one takes its place, and the
    // program itself reads meanwhile (as it does for a display name the helper cannot take).
    if (answer.error() == EPIPE || answer.error() == ETIMEDOUT) road.helper->replace(helper);
    if (left_until(deadline) <= milliseconds(0)) return std::nullopt;
  }
  base::ChildSpec cmd;
  cmd.program = road.program;
  cmd.argv = {road.program};
  base::set_env(cmd, kReaderVariable, what);
  base::set_env(cmd, kTransferLimitVariable, limit_text(transfer_limit));
  base::set_env(cmd, "DISPLAY", *road.x11_display);
  for (const auto& [name, value] : kReaderEnvironment) base::set_env(cmd, name, value);
  cmd.out = base::Stdio::Pipe;
  cmd.new_group = true;
  cmd.die_with_parent = true;
  cmd.max_address_space = kReaderAddressSpace;
  auto run = base::run_to_end(cmd, max + 1, left_until(deadline), base::OnLimit::KillGroup);
  if (!run || run->timed_out || base::exit_code(run->status) != 0 || run->out.size() > max) return std::nullopt;
  return std::move(run->out);
}

// ---- Reading in this process ------------------------------------------------------------------

// What a request's callback needs: where to send, how much it takes and whether it keeps it.
struct Request {
  base::OneShot<clipboard::Got>::Sender sender;
  std::size_t max;
  Keep keep;
};

// One read through the main thread: `start` begins GTK's request, whose callback sends how it
// went; Late when nothing came by the deadline. Not on the main thread.
template <typename T>
T read_here(shell::AppHandle& app, Clock::time_point deadline, std::function<void(typename base::OneShot<T>::Sender)> start) {
  T late{};
  late.taken = clipboard::Taken::Late;
  const milliseconds left = left_until(deadline);
  if (left <= milliseconds(0)) return late;
  auto got = on_main<T>(app, std::move(start), left);
  return got ? std::move(*got) : late;
}

// One target's bytes.
clipboard::Got take_here(shell::AppHandle& app, const char* target, std::size_t max, Keep keep,
                         Clock::time_point deadline) {
  using Got = clipboard::Got;
  return read_here<Got>(app, deadline, [target, max, keep](base::OneShot<Got>::Sender sender) {
    gtk_clipboard_request_contents(
        system_clipboard(), gdk_atom_intern(target, FALSE),
        [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
          std::unique_ptr<Request> request(static_cast<Request*>(user));
          request->sender.send(got_of(data, request->max, request->keep));
        },
        new Request{std::move(sender), max, keep});
  });
}

// The text, as GTK's text request finds it.
clipboard::Got text_got_here(shell::AppHandle& app, Clock::time_point deadline) {
  using Got = clipboard::Got;
  return read_here<Got>(app, deadline, [](base::OneShot<Got>::Sender sender) {
    gtk_clipboard_request_text(
        system_clipboard(),
        [](GtkClipboard*, const gchar* text, gpointer user) {
          std::unique_ptr<base::OneShot<Got>::Sender> to(static_cast<base::OneShot<Got>::Sender*>(user));
          to->send(got_of_text(text));
        },
        new base::OneShot<Got>::Sender(std::move(sender)));
  });
}

clipboard::Offered targets_here(shell::AppHandle& app, Clock::time_point deadline) {
  using Offered = clipboard::Offered;
  return read_here<Offered>(app, deadline, [](base::OneShot<Offered>::Sender sender) {
    gtk_clipboard_request_contents(
        system_clipboard(), gdk_atom_intern_static_string("TARGETS"),
        [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
          std::unique_ptr<base::OneShot<Offered>::Sender> to(static_cast<base::OneShot<Offered>::Sender*>(user));
          to->send(offered_of(data));
        },
        new base::OneShot<Offered>::Sender(std::move(sender)));
  });
}

std::optional<std::string> bytes_of(clipboard::Got got) {
  if (got.taken != clipboard::Taken::Bytes) return std::nullopt;
  return std::move(got.bytes);
}

std::optional<std::string> fetch_here(shell::AppHandle& app, const char* target, std::size_t max,
                                      Clock::time_point deadline) {
  return bytes_of(take_here(app, target, max, Keep::Bytes, deadline));
}

// ---- Writing ---------------------------------------------------------------------------------

enum Info : guint { kCopiedFiles = 0, kUriList = 1, kText = 2 };

// The payloads of each write GTK holds. Main thread only: GTK may clear a write while refusing
// it, so whether a refused write's payloads are still ours is looked up here.
std::unordered_set<clipboard::Payloads*>& held_payloads() {
  static std::unordered_set<clipboard::Payloads*> held;
  return held;
}

void serve_payload(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user) {
  const auto* p = static_cast<const clipboard::Payloads*>(user);
  if (info == kCopiedFiles || info == kUriList) {
    const std::string& bytes = info == kCopiedFiles ? p->gnome_copied_files : p->uri_list;
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
    return;
  }
  gtk_selection_data_set_text(selection, p->text.data(), static_cast<gint>(p->text.size()));
}

void clear_payloads(GtkClipboard*, gpointer user) {
  auto* p = static_cast<clipboard::Payloads*>(user);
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
  clipboard::PasteProbe paste_probe() override { return clipboard_paste(m_app, m_road, m_limit); }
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

Road road_for(shell::AppHandle& app, std::string program, std::shared_ptr<base::ForkServer> helper) {
  using Name = std::optional<std::string>;
  auto display = on_main<Name>(app, [](base::OneShot<Name>::Sender sender) {
    GdkDisplay* display = gdk_display_get_default();
    // The X11 display's type by name: its header brings Xlib's macros along.
    const GType x11 = g_type_from_name("GdkX11Display");
    const bool on_x11 = display && x11 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11);
    sender.send(on_x11 ? Name(gdk_display_get_name(display)) : Name());
  });
  return Road{std::move(program), display ? std::move(*display) : std::nullopt,
              helper ? std::make_shared<HelperSlot>(std::move(helper)) : nullptr};
}

HelperSlot::HelperSlot(std::shared_ptr<base::ForkServer> helper)
    : m_helper(std::move(helper)), m_program(m_helper ? m_helper->program() : std::string()) {}

std::shared_ptr<base::ForkServer> HelperSlot::current() const {
  std::lock_guard lock(m_mutex);
  return m_helper;
}

void HelperSlot::replace(const std::shared_ptr<base::ForkServer>& failed) {
  std::lock_guard lock(m_mutex);
  if (m_helper != failed || m_starting || m_program.empty()) return;
  m_helper.reset();
  m_starting = true;
  detail::post_idle([weak = weak_from_this()] {
    auto slot = weak.lock();
    if (!slot) return;
    std::shared_ptr<base::ForkServer> fresh = base::ForkServer::start(slot->m_program);
    std::lock_guard lock(slot->m_mutex);
    slot->m_helper = std::move(fresh);
    slot->m_starting = false;
  });
}

std::optional<std::vector<unsigned char>> clipboard_png(shell::AppHandle& app, const Road& road, milliseconds limit) {
  using Png = std::optional<std::vector<unsigned char>>;
  return in_turn<Png>(app, limit, [&app, road, limit]() -> Png {
    if (road.x11_display) {
      auto png = read_in_child(road, "png", kMaxImageData, limit, child_deadline(limit, kImageConversionLimit));
      if (!png) return std::nullopt;
      return std::vector<unsigned char>(png->begin(), png->end());
    }
    const auto transfer_by = Clock::now() + limit;
    return image_of([&](const char* target) { return fetch_here(app, target, kMaxImageData, transfer_by); });
  });
}

std::optional<std::string> clipboard_text(shell::AppHandle& app, const Road& road, milliseconds limit) {
  using Text = std::optional<std::string>;
  return in_turn<Text>(app, limit, [&app, road, limit]() -> Text {
    auto text = road.x11_display ? read_in_child(road, "text", kMaxClipboardText, limit, child_deadline(limit))
                                 : bytes_of(text_got_here(app, Clock::now() + limit));
    if (!text) return std::nullopt;
    return base::lossy_utf8(*text);
  });
}

std::vector<std::string> clipboard_files(shell::AppHandle& app, const Road& road, milliseconds limit) {
  return in_turn<Files>(app, limit, [&app, road, limit]() -> Files {
    if (road.x11_display) {
      // Paths of at most the list's bytes, each with its NUL.
      auto joined = read_in_child(road, "files", clipboard::kMaxFileListBytes + clipboard::kMaxFiles, limit,
                                  child_deadline(limit));
      if (!joined) return {};
      return clipboard::split_paths(*joined).value_or(Files());
    }
    const auto deadline = Clock::now() + limit;
    return clipboard::files_of(
        [&](const char* target) { return fetch_here(app, target, clipboard::kMaxFileListBytes, deadline); });
  });
}

clipboard::PasteProbe clipboard_paste(shell::AppHandle& app, const Road& road, milliseconds limit) {
  using clipboard::PasteProbe;
  return in_turn<PasteProbe>(app, limit, [&app, road, limit]() -> PasteProbe {
    PasteProbe probe;
    if (road.x11_display) {
      // The text and a few words of why.
      constexpr std::size_t kMaxAnswer = kMaxPasteData + 4096;
      auto answer = read_in_child(road, "paste", kMaxAnswer, limit, child_deadline(limit, kPasteHandOver));
      auto decoded = answer ? clipboard::decode_probe(*answer) : std::nullopt;
      if (!decoded) {
        probe.why = "the clipboard reader gave no answer";
        return probe;
      }
      probe = std::move(*decoded);
    } else {
      const auto deadline = Clock::now() + limit;
      probe = clipboard::probe_paste({
          [&] { return text_got_here(app, deadline); },
          [&] { return targets_here(app, deadline); },
          [&](const char* target) { return take_here(app, target, paste_bound(target), Keep::Size, deadline); },
      });
    }
    if (probe.text) probe.text = base::lossy_utf8(*probe.text);
    return probe;
  });
}

shell::PasteChoice paste_choice(clipboard::PasteProbe probe) {
  if (probe.road == clipboard::PasteRoad::Engine) return {shell::PasteBy::Engine, std::nullopt};
  base::log::warn("paste: the web engine does not read the clipboard (" + probe.why + "); " +
                  (probe.text ? "its text alone is pasted" : "nothing is pasted"));
  return {shell::PasteBy::Text, std::move(probe.text)};
}

std::expected<void, std::string> set_clipboard_files(shell::AppHandle& app, const std::vector<std::string>& paths,
                                                     const std::optional<std::string>& text, milliseconds limit) {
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
  return std::make_shared<GtkClipboardBridge>(app, road_for(app, std::move(program), std::move(helper)), limit);
}

std::optional<int> run_clipboard_reader_if_asked() {
  const char* what = std::getenv(kReaderVariable);
  if (!what) return std::nullopt;
  const char* limit = std::getenv(kTransferLimitVariable);
  return answer_parent(
      what,
      [](std::string_view answer) { return base::write_fully(STDOUT_FILENO, answer.data(), answer.size()).has_value(); },
      limit ? limit_of(limit) : std::nullopt);
}

std::shared_ptr<base::ForkServer> start_clipboard_helper(std::string_view program) {
  std::string folder = base::parent_path(program).value_or("");
  if (folder.empty()) folder = ".";
  for (const std::string& place : {folder + "/" + std::string(kHelperName),
                                   folder + "/../libexec/lunso/" + std::string(kHelperName)}) {
    if (::access(place.c_str(), X_OK) == 0) return base::ForkServer::start(place);
  }
  return nullptr;
}

} // namespace lunso::os
