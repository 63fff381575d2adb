/*
 * Turns clipboard bytes into lists of local paths, and paths into the texts a copy offers. Reading
 * starts at `files_of`, which decodes each fetched target and passes it to
 * `parse_gnome_copied_files` or straight to `uris`, where `each_line` does the splitting. A list
 * past its bound is dropped whole rather than shortened. No state is kept between calls.
 */
#include "desktop/integration/clipboard_lists.h"

#include <glib.h>

#include "base/file_uri.h"
#include "base/text.h"

namespace lunso::clipboard {
namespace {

// Calls `line` for each line of the text until it answers false: split at line feeds, a
// carriage return before one dropped, a last line without a line feed kept, none made after a
// final line feed.
template <typename F>
void each_line(std::string_view text, F&& line) {
  while (!text.empty()) {
    auto end = text.find('\n');
    // Without a line feed `end` is npos and this takes the whole rest, so "a\r\nb" gives "a", then
    // "b".
    std::string_view one = text.substr(0, end);
    if (end != std::string_view::npos && one.ends_with('\r')) one.remove_suffix(1);
    if (!line(one)) break;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

} // namespace

std::vector<std::string> uris(std::string_view text) {
  std::vector<std::string> paths;
  bool refused = false;
  each_line(text, [&](std::string_view line) {
    line = base::trim(line);
    if (line.empty() || line.front() == '#') return true;
    auto path = base::file_uri_path(line);
    if (!path) return true;
    // Checked before the push, so exactly kMaxFiles paths still pass and the next local path
    // refuses the list. Skipped lines do not count.
    if (paths.size() == kMaxFiles) {
      refused = true;
      return false;
    }
    paths.push_back(std::move(*path));
    return true;
  });
  if (refused) return {};
  return paths;
}

std::vector<std::string> parse_gnome_copied_files(std::string_view text) {
  if (text.empty()) return {};
  auto end = text.find('\n');
  std::string_view first = text.substr(0, end);
  if (end != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
  first = base::trim(first);
  if (first != "copy" && first != "cut") return {};
  if (end == std::string_view::npos) return {};
  return uris(text.substr(end + 1));
}

std::vector<std::string> files_of(const Fetch& fetch) {
  auto text_of = [&](const char* target) -> std::string {
    auto bytes = fetch(target);
    if (!bytes || bytes->size() > kMaxFileListBytes) return {};
    return base::lossy_utf8(*bytes);
  };
  auto paths = parse_gnome_copied_files(text_of("x-special/gnome-copied-files"));
  // A first text that is absent, malformed or refused for too many paths falls through to the URI
  // list in the same way.
  if (!paths.empty()) return paths;
  return uris(text_of("text/uri-list"));
}

std::string join_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    out += path;
    out += '\0';
  }
  return out;
}

std::optional<std::vector<std::string>> split_paths(std::string_view bytes) {
  std::vector<std::string> paths;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    // A last path without its NUL is rejected, so bytes cut short are not taken for a list; empty
    // bytes give an empty list.
    if (end == std::string_view::npos || paths.size() == kMaxFiles) return std::nullopt;
    paths.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  return paths;
}

std::optional<std::string> file_uri(std::string_view path) {
  // `c_str()` would end at the NUL and yield the URI of a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned(path);
  gchar* uri = g_filename_to_uri(owned.c_str(), nullptr, nullptr);
  if (!uri) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

Payloads payloads(const std::vector<std::string>& paths, const std::optional<std::string>& text) {
  Payloads out;
  out.gnome_copied_files = "copy";
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto uri = file_uri(paths[i])) {
      out.gnome_copied_files += '\n';
      out.gnome_copied_files += *uri;
      out.uri_list += *uri;
      out.uri_list += "\r\n";
    }
    // Depends on the index, not on the URI, so a path that has no URI still gets its own line.
    if (i > 0) joined += '\n';
    joined += base::lossy_utf8(paths[i]);
  }
  out.text = text ? *text : std::move(joined);
  return out;
}

} // namespace lunso::clipboard
