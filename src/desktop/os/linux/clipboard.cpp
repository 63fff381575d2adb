/*
 * Reads and writes the desktop clipboard through GTK on behalf of callers that wait with a time
 * limit. A read hands on_main a closure that starts a GTK request; the request's callback sends
 * the result through a one-shot sender that travelled as user data. Image bytes are decoded to PNG
 * only after on_main has returned them. A write gives GTK a heap-allocated set of payloads, which
 * it serves on demand and which stays alive until GTK clears it.
 */
#include "desktop/os/linux/clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "base/text.h"
#include "desktop/clipboard_lists.h"

namespace lunso::os {
namespace detail {

// Runs `fn` once, from the loop of the default main context. The heap copy belongs to the idle
// source: returning G_SOURCE_REMOVE ends the source, and GLib then calls the destroy notify that
// deletes the copy.
void post_idle(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Dispatches pending main-context events without blocking, and sleeps 5 ms when there were none,
// so that both `ready` and the deadline keep being checked on a quiet loop. It returns nothing, so
// a caller has to test for itself which of the two ended the wait.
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

// The sending end handed through a GTK callback's user data; the callback takes it back.
template <typename T>
gpointer hand(typename base::OneShot<T>::Sender sender) {
  // Ownership leaves C++ here: the pointer must reach `take` exactly once, or the sender leaks or
  // is deleted twice.
  return new typename base::OneShot<T>::Sender(std::move(sender));
}
template <typename T>
std::unique_ptr<typename base::OneShot<T>::Sender> take(gpointer data) {
  return std::unique_ptr<typename base::OneShot<T>::Sender>(static_cast<typename base::OneShot<T>::Sender*>(data));
}

// The selection's bytes as text (invalid sequences replaced); empty when the owner did not
// offer the target or the transfer failed.
std::string selection_text(GtkSelectionData* data) {
  gint length = 0;
  const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  // GTK reports a failed transfer as a negative length, which must be caught before the cast to
  // size_t.
  if (!bytes || length <= 0) return {};
  return base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

using Files = std::vector<std::string>;

// Last step of reading files. It sends even an empty list, so the waiting caller gets an answer
// when neither target held files.
void uri_list_received(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  take<Files>(user)->send(clipboard::uris(selection_text(data)));
}

// Tries the file manager's own format first. When that yields no paths, the sender is left untaken
// and `user` goes on to a second request, so each path through the two callbacks takes it once.
void copied_files_received(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
  Files paths = clipboard::parse_gnome_copied_files(selection_text(data));
  if (!paths.empty()) {
    take<Files>(user)->send(std::move(paths));
    return;
  }
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern("text/uri-list", FALSE), uri_list_received, user);
}

// ---- Writing ---------------------------------------------------------------------------------

enum Info : guint { kCopiedFiles = 0, kUriList = 1, kText = 2 };

// The payloads of each write GTK holds. Main thread only: GTK may clear a write while refusing
// it, so whether a refused write's payloads are still ours is looked up here.
std::unordered_set<clipboard::Payloads*>& held_payloads() {
  static std::unordered_set<clipboard::Payloads*> held;
  return held;
}

// Called by GTK when another program, or this one, asks for the contents; `info` is the number
// from the matching row of the target table. The payloads are only borrowed and stay in place for
// further requests.
void serve_payload(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user) {
  const auto* p = static_cast<const clipboard::Payloads*>(user);
  if (info == kCopiedFiles || info == kUriList) {
    const std::string& bytes = info == kCopiedFiles ? p->gnome_copied_files : p->uri_list;
    // The 8 is the unit size in bits, so the length counts bytes.
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
    return;
  }
  gtk_selection_data_set_text(selection, p->text.data(), static_cast<gint>(p->text.size()));
}

void clear_payloads(GtkClipboard*, gpointer user) {
  auto* p = static_cast<clipboard::Payloads*>(user);
  // Erasing returns 1 only while the pointer is still in the set, so whichever of this callback
  // and write_payloads comes first deletes it and the other does nothing.
  if (held_payloads().erase(p)) delete p;
}

bool write_payloads(std::unique_ptr<clipboard::Payloads> payloads) {
  // The five text names share kText, and serve_payload leaves it to gtk_selection_data_set_text to
  // encode the text for the target asked for.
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
  // Entered before the call, because GTK may run clear_payloads inside it, and that callback
  // deletes only what it finds in the set.
  held_payloads().insert(raw);
  bool ok = gtk_clipboard_set_with_data(system_clipboard(), targets, G_N_ELEMENTS(targets), serve_payload,
                                        clear_payloads, raw);
  if (!ok && held_payloads().erase(raw)) delete raw;
  return ok;
}

class GtkClipboardBridge final : public clipboard::Clipboard {
 public:
  GtkClipboardBridge(shell::AppHandle& app, milliseconds limit) : m_app(app), m_limit(limit) {}
  std::optional<std::vector<unsigned char>> png() override { return clipboard_png(m_app, m_limit); }
  std::optional<std::string> text() override { return clipboard_text(m_app, m_limit); }
  std::vector<std::string> files() override { return clipboard_files(m_app, m_limit); }
  std::expected<void, std::string> set_files(const std::vector<std::string>& paths,
                                             const std::optional<std::string>& text) override {
    return set_clipboard_files(m_app, paths, text, m_limit);
  }

 private:
  // Held by reference, so the handle must outlive every shared_ptr to this bridge.
  shell::AppHandle& m_app;
  milliseconds m_limit;
};

} // namespace

std::expected<std::vector<unsigned char>, ImageRefusal> png_of(std::string_view mime_type, std::string_view encoded) {
  const std::string type(mime_type);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(type.c_str(), nullptr);
  if (!loader) return std::unexpected(ImageRefusal::NotAnImage);
  // The header gives the size before any pixel is allocated; a size of zero makes the loader
  // stop with an error instead of allocating.
  bool too_large = false;
  auto on_size = +[](GdkPixbufLoader* self, gint width, gint height, gpointer user) {
    const auto w = static_cast<std::uint64_t>(std::max(width, 0));
    const auto h = static_cast<std::uint64_t>(std::max(height, 0));
    // Four bytes are counted per pixel: 4000 x 3000 gives 48,000,000. Even two sides of 2^31 - 1
    // come to just under 2^64, so the product cannot wrap.
    if (w * h * 4 > kMaxImageBytes) {
      *static_cast<bool*>(user) = true;
      gdk_pixbuf_loader_set_size(self, 0, 0);
    }
  };
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &too_large);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(), nullptr);
  // Results of write and close are ignored, as the pixbuf decides the outcome. The size callback
  // runs from within the loader's calls, so `too_large` is read only after closing.
  gdk_pixbuf_loader_close(loader, nullptr);
  // Like GTK's own request, an image that decoded only in part still counts.
  GdkPixbuf* image = too_large ? nullptr : gdk_pixbuf_loader_get_pixbuf(loader);
  std::expected<std::vector<unsigned char>, ImageRefusal> out =
      std::unexpected(too_large ? ImageRefusal::TooLarge : ImageRefusal::NotAnImage);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (image && gdk_pixbuf_save_to_bufferv(image, &buffer, &size, "png", nullptr, nullptr, &error) && buffer) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    out = std::vector<unsigned char>(bytes, bytes + size);
  }
  if (error) g_error_free(error);
  g_free(buffer);
  // The pixbuf is borrowed from the loader, so this reference is dropped only after the PNG has
  // been saved.
  g_object_unref(loader);
  return out;
}

std::optional<std::vector<unsigned char>> clipboard_png(shell::AppHandle& app, milliseconds limit) {
  using Got = std::optional<std::string>;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const char* target : {"image/png", "image/jpeg", "image/gif", "image/bmp"}) {
    // All formats share one deadline: with a limit of 1000 ms, if the first takes 300, the second
    // gets at most 700.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return std::nullopt;
    // Only the owner's encoded bytes are taken on the main thread; nothing is decoded there.
    auto bytes = on_main<Got>(
        app,
        [target](base::OneShot<Got>::Sender sender) {
          gtk_clipboard_request_contents(
              system_clipboard(), gdk_atom_intern(target, FALSE),
              [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
                gint length = 0;
                const guchar* raw = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
                take<Got>(user)->send(raw && length > 0 ? Got(std::string(reinterpret_cast<const char*>(raw),
                                                                          static_cast<std::size_t>(length)))
                                                        : Got());
              },
              hand<Got>(std::move(sender)));
        },
        left);
    // An empty outer result ends the whole search; an empty inner one means that the owner gave no
    // bytes for this target, and the next is tried.
    if (!bytes) return std::nullopt;
    if (!*bytes) continue;
    auto png = png_of(target, **bytes);
    if (png) return std::move(*png);
    // An oversized picture ends the search, while bytes that do not decode let the next format
    // have its turn.
    if (png.error() == ImageRefusal::TooLarge) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> clipboard_text(shell::AppHandle& app, milliseconds limit) {
  using Got = std::optional<std::string>;
  auto text = on_main<Got>(
      app,
      [](base::OneShot<Got>::Sender sender) {
        gtk_clipboard_request_text(
            system_clipboard(),
            [](GtkClipboard*, const gchar* text, gpointer user) {
              // The string belongs to GTK and is valid only during the callback, so it is copied
              // here.
              take<Got>(user)->send(text ? Got(base::lossy_utf8(text)) : Got());
            },
            hand<Got>(std::move(sender)));
      },
      limit);
  // No answer from the main thread and a clipboard without text both come back as nullopt.
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> clipboard_files(shell::AppHandle& app, milliseconds limit) {
  auto files = on_main<Files>(
      app,
      [](base::OneShot<Files>::Sender sender) {
        gtk_clipboard_request_contents(system_clipboard(), gdk_atom_intern("x-special/gnome-copied-files", FALSE),
                                       copied_files_received, hand<Files>(std::move(sender)));
      },
      limit);
  // An empty list likewise stands for no files as well as for no answer.
  return files ? std::move(*files) : Files();
}

std::expected<void, std::string> set_clipboard_files(shell::AppHandle& app, const std::vector<std::string>& paths,
                                                     const std::optional<std::string>& text, milliseconds limit) {
  // Shared ownership keeps the payloads alive for the closure, independently of this call's stack
  // frame.
  auto payloads = std::make_shared<clipboard::Payloads>(clipboard::payloads(paths, text));
  auto written = on_main<bool>(
      app,
      [payloads](base::OneShot<bool>::Sender sender) {
        // Moves the contents out of the shared object, so the closure is good for one run only.
        sender.send(write_payloads(std::make_unique<clipboard::Payloads>(std::move(*payloads))));
      },
      limit);
  // A missing answer and a refusal by GTK give the same error text.
  if (!written || !*written) return std::unexpected(std::string("clipboard"));
  return {};
}

std::shared_ptr<clipboard::Clipboard> make_gtk_clipboard(shell::AppHandle& app, milliseconds limit) {
  return std::make_shared<GtkClipboardBridge>(app, limit);
}

} // namespace lunso::os
