#pragma once
// Reading the clipboard in a child: what a reading child does on its own display connection,
// and the image decoding that runs there. GTK and GdkPixbuf only, without the web engine, so
// that the clipboard helper (a program of its own) starts small and runs a single thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fork_server.h"
#include "desktop/integration/clipboard_lists.h"

using GtkSelectionData = struct _GtkSelectionData;

namespace lunso::os {

// The largest image taken from the clipboard: 64 megapixels (an 8K screenshot is 33). Its
// pixels alone are 256 MiB at four bytes, and re-encoding more than that does not fit in the
// clipboard's time limit anyway.
inline constexpr std::uint64_t kMaxImagePixels = 1ull << 26;
// The most bytes of an image taken from the owner, and of the PNG handed back: the largest
// image's pixels at four bytes, and room for the format's framing.
inline constexpr std::size_t kMaxImageData = (std::size_t{1} << 28) + (std::size_t{16} << 20);
// The longest clipboard text taken.
inline constexpr std::size_t kMaxClipboardText = std::size_t{64} << 20;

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

enum class ImageRefusal {
  NotAnImage,  // the bytes do not decode as the format they were offered as
  TooLarge,    // more than kMaxImagePixels
};

// Encoded image bytes an owner offered under `mime_type` ("image/png", "image/jpeg", ...),
// decoded by that format's loader and encoded anew as PNG. The image's size is read from its
// header and checked against kMaxImagePixels before a pixel is decoded or allocated. Runs on
// any thread; it touches no GTK object.
std::expected<std::vector<unsigned char>, ImageRefusal> png_of(std::string_view mime_type, std::string_view encoded);

// The clipboard's image as GTK's image request would find it ("image/png", else "image/jpeg",
// "image/gif", "image/bmp", each tried when the one before gives nothing that decodes), encoded
// anew as PNG; none past the bounds. A refusal for size ends the search: the owner's other
// targets hold the same image.
std::optional<std::vector<unsigned char>> image_of(const clipboard::Fetch& fetch);

// The bytes of a selection, or none when the owner did not offer the target, the transfer
// failed or it holds more than `max`.
std::optional<std::string> bytes_within(GtkSelectionData* data, std::size_t max);

// A reading child's side: sets GTK up on its own display connection, reads ("text", "png" or
// "files") with the bounds above and hands the answer to `hand_over`. The status says whether
// there was one (0) or none (1).
int answer_parent(std::string_view what, base::ForkServer::Reply hand_over);

// The clipboard helper's work: a request is the read's name and the X11 display's, a NUL byte
// between them.
void answer_request(std::string_view request, base::ForkServer::Reply reply);

}  // namespace lunso::os
