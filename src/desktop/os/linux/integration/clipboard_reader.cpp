/*
 * Reads the clipboard in a child process and hands the answer back through a reply function, with
 * a SIGALRM deadline that ends the process when the owner is too slow. A request string is split
 * by answer_request, which sets the environment before answer_parent opens the display, starts the
 * clock and runs the read asked for. GTK's selection data becomes owned values in small converters
 * that apply the size bounds. A paste probe goes its own way: it keeps an answer ready in
 * process-wide state, so that the alarm handler can still hand over what was read.
 */
#include "desktop/os/linux/integration/clipboard_reader.h"

#include <gtk/gtk.h>
#include <sys/time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/text.h"


namespace lunso::os {
namespace {

constexpr const char* kImageTargets[] = {"image/png", "image/jpeg", "image/gif", "image/bmp"};

// Reads four bytes, most significant first: 00 00 01 00 gives 256. The caller must have checked
// that `at` + 4 lies within `bytes`. Going through unsigned char keeps a byte of 0x80 or more from
// being sign-extended.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Ends this process at `at`: through `on_alarm`, which hands over what it must first, else by
// SIGALRM at its default; at once when that has passed.
void end_at(Clock::time_point at, void (*on_alarm)(int) = SIG_DFL) {
  struct sigaction action {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now()).count();
  // A zero timer value would disarm the timer instead of firing it, so a deadline already reached
  // has to be handled here.
  if (left <= 0) {
    if (on_alarm != SIG_DFL) on_alarm(SIGALRM);
    std::_Exit(1);
  }
  // The interval stays zero, so the alarm fires once. 2500000 microseconds become 2 s and 500000
  // us. A process has one such timer, so a later call replaces the deadline set before, which the
  // image read relies on.
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(left / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
  // Without the timer nothing here would bound the wait for the owner, so the child ends rather
  // than go on.
  if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) std::_Exit(1);
}

// What a paste probe hands over should its deadline come first, and how: the alarm's handler
// writes it (with write(2) alone) and ends the child.
std::atomic<const std::string*> g_paste_answer_at_deadline{nullptr};
std::atomic<base::ForkServer::Reply> g_paste_hand_over{nullptr};

// Leaves with _exit, which runs no exit handlers and flushes no streams; neither may be done from
// a signal handler. Status 0 means that an answer was handed over in full.
void hand_over_at_deadline(int) {
  const std::string* answer = g_paste_answer_at_deadline.load();
  const base::ForkServer::Reply hand_over = g_paste_hand_over.load();
  _exit(answer && hand_over && hand_over(*answer) ? 0 : 1);
}

// A paste probe in this child, ready to ask the owner: the one deadline hands over what was
// read by then, and the child ends with it.
int answer_paste(GtkClipboard* clipboard, base::ForkServer::Reply hand_over, std::optional<Clock::time_point> deadline) {
  using clipboard::Taken;
  // Built before the alarm may read them, and never changed after.
  static std::string at_deadline[2];
  // Two slots let the answer grow without touching a string the handler may be reading: this one
  // holds the answer without text, the second is filled once text has arrived.
  at_deadline[0] = clipboard::encode_probe({clipboard::PasteRoad::Text, std::nullopt,
                                            "the clipboard's owner did not answer within the limit"});
  g_paste_hand_over = hand_over;
  g_paste_answer_at_deadline = &at_deadline[0];
  // Armed only after both globals are set. If the deadline has already passed, the handler runs at
  // once and the answer without text goes out.
  if (deadline) end_at(*deadline, hand_over_at_deadline);
  clipboard::PasteReads reads;
  reads.text = [&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    clipboard::Got got = got_of_text(text);
    g_free(text);
    if (got.taken == Taken::Bytes) {
      at_deadline[1] = clipboard::encode_probe(
          {clipboard::PasteRoad::Text, got.bytes, "the clipboard's owner did not answer within the limit"});
      // Published only once the string is complete: an alarm just before this line still sends the
      // first slot whole. Text that is absent or too large leaves the first slot in place.
      g_paste_answer_at_deadline = &at_deadline[1];
    }
    return got;
  };
  reads.targets = [&] {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("TARGETS"));
    clipboard::Offered offered = offered_of(data);
    if (data) gtk_selection_data_free(data);
    return offered;
  };
  reads.fetch = [&](const char* target) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
    // The probe gets only the size of what came, so the bytes are not copied out of GTK's buffer.
    clipboard::Got got = got_of(data, paste_bound(target), Keep::Size);
    if (data) gtk_selection_data_free(data);
    return got;
  };
  const std::string answer = clipboard::encode_probe(clipboard::probe_paste(reads));
  // The whole answer goes, or none: the deadline no longer cuts in.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarm, nullptr);
  return hand_over(answer) ? 0 : 1;
}

}  // namespace

// Judges the first 29 bytes only: length at 8, type at 12, width at 16, height at 20, then one
// byte each for depth, colour type, compression, filter and interlace. Nothing is decoded.
std::expected<void, ImageRefusal> check_png_header(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // The signature, the chunk's length and type, its 13 bytes of data.
  if (bytes.size() < 8 + 8 + 13 || !bytes.starts_with(kSignature)) return std::unexpected(ImageRefusal::NotAnImage);
  if (be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return std::unexpected(ImageRefusal::NotAnImage);
  const std::uint32_t width = be32(bytes, 16);
  const std::uint32_t height = be32(bytes, 20);
  const auto depth = static_cast<unsigned char>(bytes[24]);
  const auto colour = static_cast<unsigned char>(bytes[25]);
  // The depths each colour type allows: grey, RGB, palette, grey with alpha, RGBA.
  const bool depth_fits = (colour == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                          (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                          ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
  const bool methods_known = bytes[26] == 0 && bytes[27] == 0 && (bytes[28] == 0 || bytes[28] == 1);
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || !depth_fits || !methods_known) {
    return std::unexpected(ImageRefusal::NotAnImage);
  }
  // Widened to 64 bits before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and pass the
  // bound.
  if (std::uint64_t{width} * height > kMaxImagePixels) return std::unexpected(ImageRefusal::TooLarge);
  return {};
}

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
    if (w * h > kMaxImagePixels) {
      *static_cast<bool*>(user) = true;
      gdk_pixbuf_loader_set_size(self, 0, 0);
    }
  };
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &too_large);
  // The results of the write and the close are ignored; what counts is whether the loader holds an
  // image afterwards. The close must come before the loader is released.
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  // Like GTK's own request, an image that decoded only in part still counts.
  GdkPixbuf* image = too_large ? nullptr : gdk_pixbuf_loader_get_pixbuf(loader);
  std::expected<std::vector<unsigned char>, ImageRefusal> out =
      std::unexpected(too_large ? ImageRefusal::TooLarge : ImageRefusal::NotAnImage);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  char* keys[] = {const_cast<char*>("compression"), nullptr};
  char* values[] = {const_cast<char*>(kFastPngCompression), nullptr};
  if (image && gdk_pixbuf_save_to_bufferv(image, &buffer, &size, "png", keys, values, &error) && buffer) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    out = std::vector<unsigned char>(bytes, bytes + size);
  }
  if (error) g_error_free(error);
  g_free(buffer);
  // The image belongs to the loader, so the loader is released only after the encoding.
  g_object_unref(loader);
  return out;
}

// Missing data and GTK's negative length both give a default answer. Otherwise the size is always
// reported, even when the bytes are past `max` or not wanted.
clipboard::Got got_of(GtkSelectionData* data, std::size_t max, Keep keep) {
  gint length = -1;
  const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  if (!bytes || length < 0) return {};
  clipboard::Got got{clipboard::Taken::Bytes, static_cast<std::size_t>(length), {}};
  if (got.size > max) {
    got.taken = clipboard::Taken::TooLarge;
  } else if (keep == Keep::Bytes) {
    got.bytes.assign(reinterpret_cast<const char*>(bytes), got.size);
  }
  return got;
}

clipboard::Got got_of_text(const char* text) {
  if (!text) return {};
  const std::size_t length = std::strlen(text);
  if (length > kMaxClipboardText) return {clipboard::Taken::TooLarge, length, {}};
  return {clipboard::Taken::Bytes, length, std::string(text, length)};
}

clipboard::Offered offered_of(GtkSelectionData* data) {
  GdkAtom* atoms = nullptr;
  gint count = 0;
  if (!data || !gtk_selection_data_get_targets(data, &atoms, &count)) return {};
  // Starts as too large with no names; the list is filled only when the count is within the bound,
  // so a caller never gets a shortened list.
  clipboard::Offered offered{clipboard::Taken::TooLarge, {}};
  if (static_cast<std::size_t>(count) <= clipboard::kMaxPasteTargets) {
    offered.taken = clipboard::Taken::Bytes;
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      if (name) offered.targets.emplace_back(name);
      g_free(name);
    }
  }
  // Frees the array alone: atoms are interned by GDK and are not owned here.
  g_free(atoms);
  return offered;
}

std::size_t paste_bound(std::string_view target) {
  return target.starts_with("image/") ? kMaxImageData : kMaxPasteData;
}

// Folds "nothing came" and "too large" into one empty answer, for reads that treat both alike.
std::optional<std::string> bytes_within(GtkSelectionData* data, std::size_t max) {
  clipboard::Got got = got_of(data, max, Keep::Bytes);
  if (got.taken != clipboard::Taken::Bytes) return std::nullopt;
  return std::move(got.bytes);
}

// `entering` is called before each transfer and each conversion, so that the caller can move its
// deadline. A format that gives nothing or does not decode leads to the next one; an image past
// the bounds ends the search.
std::optional<std::vector<unsigned char>> image_of(const clipboard::Fetch& fetch, const ImageSteps& entering) {
  for (const char* target : kImageTargets) {
    if (entering) entering(ImageStep::Transfer);
    auto bytes = fetch(target);
    if (!bytes) continue;
    if (entering) entering(ImageStep::Conversion);
    if (std::string_view(target) == "image/png") {
      auto sound = check_png_header(*bytes);
      if (sound) return std::vector<unsigned char>(bytes->begin(), bytes->end());
      if (sound.error() == ImageRefusal::TooLarge) return std::nullopt;
      continue;
    }
    auto png = png_of(target, *bytes);
    if (png) {
      // Encoding anew can yield more bytes than the owner sent, so the bound on the transfer does
      // not cover the result.
      if (png->size() > kMaxImageData) return std::nullopt;
      return std::move(*png);
    }
    if (png.error() == ImageRefusal::TooLarge) return std::nullopt;
  }
  return std::nullopt;
}

int answer_parent(std::string_view what, base::ForkServer::Reply hand_over,
                  std::optional<std::chrono::milliseconds> transfer_limit) {
  // The child's start, its display connection included, is bounded by whoever started it; the
  // limit is the owner's from here.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  std::optional<Clock::time_point> transfer_by;
  if (transfer_limit) transfer_by = Clock::now() + *transfer_limit;
  // Leaves before the plain alarm below is armed, because the probe installs its own handler.
  if (what == "paste") return answer_paste(clipboard, hand_over, transfer_by);
  if (transfer_by) end_at(*transfer_by);
  auto fetch = [clipboard](std::size_t max) -> clipboard::Fetch {
    return [clipboard, max](const char* target) {
      GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target, FALSE));
      auto bytes = bytes_within(data, max);
      if (data) gtk_selection_data_free(data);
      return bytes;
    };
  };
  auto hand = [hand_over](const void* data, std::size_t size) {
    return hand_over(std::string_view(static_cast<const char*>(data), size)) ? 0 : 1;
  };
  if (what == "text") {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    const std::size_t length = text ? std::strlen(text) : 0;
    const int status = text && length <= kMaxClipboardText ? hand(text, length) : 1;
    g_free(text);
    return status;
  }
  if (what == "png") {
    // The alarm moves with each step. A conversion gets a fresh kImageConversionLimit, but the
    // next transfer returns to the one fixed deadline: with a limit of 3000 ms, a failed
    // conversion that ends at 3200 ms makes the following transfer end the child at once.
    auto png = image_of(fetch(kMaxImageData), [&transfer_by](ImageStep step) {
      if (step == ImageStep::Conversion) {
        end_at(Clock::now() + kImageConversionLimit);
      } else if (transfer_by) {
        end_at(*transfer_by);
      }
    });
    return png ? hand(png->data(), png->size()) : 1;
  }
  if (what == "files") {
    const std::string joined = clipboard::join_paths(clipboard::files_of(fetch(clipboard::kMaxFileListBytes)));
    // Handed over even when no files were found, so an empty list does not count as a failed read.
    return hand(joined.data(), joined.size());
  }
  return 1;
}

std::string limit_text(std::chrono::milliseconds limit) { return std::to_string(limit.count()); }

std::optional<std::chrono::milliseconds> limit_of(std::string_view text) {
  const auto count = base::parse_decimal_u64(text);
  // Checked before the cast, since a count past the signed range would turn into a negative limit.
  if (!count || *count > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*count));
}

// Three fields parted by NUL bytes, such as "text", ":0" and "3000". Neither of the first two may
// contain a NUL, as answer_request splits at the first two it finds.
std::string reader_request(std::string_view what, std::string_view display, std::chrono::milliseconds transfer_limit) {
  std::string request(what);
  request += '\0';
  request += display;
  request += '\0';
  request += limit_text(transfer_limit);
  return request;
}

void answer_request(std::string_view request, base::ForkServer::Reply reply) {
  const std::size_t first = request.find('\0');
  // When the first NUL is missing the second search is skipped, because npos + 1 would wrap to 0
  // and search from the start.
  const std::size_t second = first == std::string_view::npos ? first : request.find('\0', first + 1);
  if (second == std::string_view::npos) return;
  const std::string what(request.substr(0, first));
  // For "text", ":0", "3000" the NULs are at 4 and 7, so the display is the 7 - 4 - 1 = 2
  // characters from 5.
  const std::string display(request.substr(first + 1, second - first - 1));
  const auto transfer_limit = limit_of(request.substr(second + 1));
  if (!transfer_limit) return;
  // Must precede answer_parent, whose GTK start reads the display's name from the environment.
  setenv("DISPLAY", display.c_str(), 1);
  for (const auto& [name, value] : kReaderEnvironment) setenv(name, value, 1);
  answer_parent(what, reply, transfer_limit);
}

}  // namespace lunso::os
