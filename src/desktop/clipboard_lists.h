#pragma once
// The file lists that travel on the system clipboard, as text: reading the copied-files and
// URI-list formats that other programs offer, and building the three payloads that our own
// copy offers. GLib only, so it needs no display.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::clipboard {

// The paths of the URI lines of the text, in order: lines end at a line feed (a carriage return
// before it belongs to the ending), are trimmed, and are skipped when empty, a "#" comment, or
// not a local file URI (`base::file_uri_path`).
std::vector<std::string> uris(std::string_view text);

// A copied-files text: a first line of exactly "copy" or "cut" (trimmed), then URI lines.
// Anything else gives the empty list.
std::vector<std::string> parse_gnome_copied_files(std::string_view text);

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
