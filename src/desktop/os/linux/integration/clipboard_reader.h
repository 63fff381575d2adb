#pragma once
// Reading the clipboard in a child: what a reading child does on its own display connection,
// and the image decoding that runs there. GTK and GdkPixbuf only, without the web engine, so
// that the clipboard helper (a program of its own) starts small and runs a single thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fork_server.h"
#include "desktop/integration/clipboard_lists.h"
#include "desktop/integration/paste_probe.h"

using GtkSelectionData = struct _GtkSelectionData;

namespace lunso::os {

// The largest image taken from the clipboard: 64 megapixels (an 8K screenshot is 33, a large
// camera's photo 50). Its pixels alone are 256 MiB at four bytes.
inline constexpr std::uint64_t kMaxImagePixels = 1ull << 26;
// How long an image's conversion may take once its bytes are in, beside the clipboard's limit,
// which covers taking them from the owner: decoding a 50-megapixel JPEG and encoding it as PNG
// at the fast setting took 5.5 s with the machine at load 18 on 8 processors, and such work ran
// five times slower at load 36.
inline constexpr std::chrono::seconds kImageConversionLimit{45};
// The PNG encoder's fast setting: deflate's lowest level, some three times quicker than its
// default on photos, for a fifth more bytes.
inline constexpr const char* kFastPngCompression = "1";
// The most bytes of an image taken from the owner, and of the PNG handed back: the largest
// image's pixels at four bytes, and room for the format's framing.
inline constexpr std::size_t kMaxImageData = (std::size_t{1} << 28) + (std::size_t{16} << 20);
// The longest clipboard text taken.
inline constexpr std::size_t kMaxClipboardText = std::size_t{64} << 20;

// The most bytes a paste probe takes of any target other than an image: the longest text.
inline constexpr std::size_t kMaxPasteData = kMaxClipboardText;
// How long a paste probe's child has, once the deadline has come, to hand over what it read
// by then; it is ended after that.
inline constexpr std::chrono::milliseconds kPasteHandOver{1000};

// The address space of a reading child: GTK and the loaders, an owner's bytes up to the
// bounds above, the decoded image and its new encoding. An owner that sends more ends the
// child, never this process.
inline constexpr std::uint64_t kReaderAddressSpace = 2ull << 30;

// A reading child's environment beside DISPLAY. It shows nothing: no accessibility bus to reach
// first, and no GL, whose probe of the display loads the system's GL driver and costs more than
// the whole read.
inline constexpr std::pair<const char*, const char*> kReaderEnvironment[] = {
    {"GDK_BACKEND", "x11"},
    {"NO_AT_BRIDGE", "1"},
    {"GDK_GL", "disable"},
};

using Clock = std::chrono::steady_clock;

enum class ImageRefusal {
  NotAnImage,  // the bytes do not decode as the format they were offered as
  TooLarge,    // more than kMaxImagePixels
};

// Whether `bytes` begin as a PNG: the signature, then an IHDR chunk of 13 bytes whose fields a
// decoder takes and whose size is within kMaxImagePixels. Nothing is decoded.
std::expected<void, ImageRefusal> check_png_header(std::string_view bytes);

// Encoded image bytes an owner offered under `mime_type` ("image/png", "image/jpeg", ...),
// decoded by that format's loader and encoded anew as PNG at the fast setting. The image's size is read from its
// header and checked against kMaxImagePixels before a pixel is decoded or allocated. Runs on
// any thread; it touches no GTK object.
std::expected<std::vector<unsigned char>, ImageRefusal> png_of(std::string_view mime_type, std::string_view encoded);

// What the image search does next: take an owner's bytes, or look at and convert bytes taken.
enum class ImageStep { Transfer, Conversion };
using ImageSteps = std::function<void(ImageStep)>;

// The clipboard's image as GTK's image request would find it ("image/png", else "image/jpeg",
// "image/gif", "image/bmp", each tried when the one before gives nothing that decodes): the
// owner's PNG as it came when its header is sound (check_png_header), another format encoded
// anew as PNG (png_of); none past the bounds. A refusal for size ends the search: the owner's
// other targets hold the same image. `entering` hears of each step before it begins.
std::optional<std::vector<unsigned char>> image_of(const clipboard::Fetch& fetch, const ImageSteps& entering = {});

// The bytes of a selection, or none when the owner did not offer the target, the transfer
// failed or it holds more than `max`.
std::optional<std::string> bytes_within(GtkSelectionData* data, std::size_t max);

// How a read went, for a paste probe: a selection's bytes within `max` (kept or only counted),
// a text as GTK's text request delivers it (kept, within kMaxClipboardText), the targets of a
// TARGETS selection (at most clipboard::kMaxPasteTargets).
enum class Keep { Bytes, Size };
clipboard::Got got_of(GtkSelectionData* data, std::size_t max, Keep keep);
clipboard::Got got_of_text(const char* text);
clipboard::Offered offered_of(GtkSelectionData* data);
// The bound of a target's bytes for a paste probe.
std::size_t paste_bound(std::string_view target);

// A reading child's side: sets GTK up on its own display connection, reads ("text", "png",
// "files" or "paste") with the bounds above and hands the answer to `hand_over`. The status says
// whether there was one (0) or none (1). The child ends itself when taking the owner's bytes
// runs past `transfer_limit`, counted from when it is ready to ask the owner (its own start and
// display connection are not the owner's), and an image's conversion past kImageConversionLimit
// from its start. A paste probe (clipboard::probe_paste, its answer clipboard::encode_probe) that
// its limit overtakes hands over what it has by then: a failed probe with the text, if it was in.
int answer_parent(std::string_view what, base::ForkServer::Reply hand_over,
                  std::optional<std::chrono::milliseconds> transfer_limit);

// A request to the clipboard helper: the read's name, the X11 display's and the transfer's
// limit, NUL bytes between them.
std::string reader_request(std::string_view what, std::string_view display, std::chrono::milliseconds transfer_limit);

// The clipboard helper's work: answers a reader_request.
void answer_request(std::string_view request, base::ForkServer::Reply reply);

// A transfer's limit as whole milliseconds, for a child's request or environment; none for
// text that is no such count.
std::string limit_text(std::chrono::milliseconds limit);
std::optional<std::chrono::milliseconds> limit_of(std::string_view text);

}  // namespace lunso::os
