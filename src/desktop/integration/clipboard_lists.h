#pragma once
// The file lists that travel on the system clipboard, as text: reading the copied-files and
// URI-list formats that other programs offer, and building the three payloads that our own
// copy offers. GLib only, so it needs no display.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::clipboard {

// A file list is refused whole (read as the empty list) past either bound: far above any real
// copy of files, and past them a list costs the program memory and time (two million URIs are
// 140 MB of text).
inline constexpr std::size_t kMaxFileListBytes = 64u << 20;
inline constexpr std::size_t kMaxFiles = 100'000;

// The paths of the URI lines of the text, in order: lines end at a line feed (a carriage return
// before it belongs to the ending), are trimmed, and are skipped when empty, a "#" comment, or
// not a local file URI (`base::file_uri_path`). More than kMaxFiles paths: the empty list.
std::vector<std::string> uris(std::string_view text);

// A copied-files text: a first line of exactly "copy" or "cut" (trimmed), then URI lines.
// Anything else gives the empty list.
std::vector<std::string> parse_gnome_copied_files(std::string_view text);

// The bytes an owner offers for a target; none when it offers none, or more than the reader
// takes.
using Fetch = std::function<std::optional<std::string>(const char* target)>;

// The clipboard's file list: the "x-special/gnome-copied-files" text when it gives paths, else
// the "text/uri-list" text, each read as UTF-8 with invalid sequences replaced. A text past
// kMaxFileListBytes counts as not offered.
std::vector<std::string> files_of(const Fetch& fetch);

// A file list as one byte string and back: each path followed by a NUL byte, which no path
// holds. `split_paths` answers none for bytes that are no such list or hold more than
// kMaxFiles paths.
std::string join_paths(const std::vector<std::string>& paths);
std::optional<std::vector<std::string>> split_paths(std::string_view bytes);

// The file URI of an absolute path, or none when GLib refuses it (a relative path, a NUL byte).
std::optional<std::string> file_uri(std::string_view path);

// What our copy of a file list offers: "copy" and one URI a line with no final line feed; each
// URI ended by CR LF; and the given text, else the paths (as UTF-8) joined by line feeds. A
// path without a URI is only in the text.
struct Payloads {
  std::string gnome_copied_files;
  std::string uri_list;
  std::string text;
  bool operator==(const Payloads&) const = default;
};

Payloads payloads(const std::vector<std::string>& paths, const std::optional<std::string>& text);

} // namespace lunso::clipboard
