/*
 * Checks the text formats that carry a list of files on a clipboard, in both directions. Tables of
 * raw text go through the two readers, and lists of paths go through the writer, which gives three
 * texts at once: one headed by a copy line, one of bare URIs and one plain. Results are compared
 * as whole values, so a lost, added or reordered path fails its row. The last test joins the
 * directions by feeding written texts back to the readers.
 */
#include "desktop/clipboard_lists.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lunso::clipboard {
namespace {

using Paths = std::vector<std::string>;

// A line is trimmed before it is judged, so the indented "  #x" is still a comment. A URI with a
// host is dropped unless the host is localhost, and a bare path is no URI.
TEST(ClipboardLists, UriLines) {
  struct Case {
    std::string text;
    Paths paths;
  };
  const Case cases[] = {
      {"", {}},
      {"file:///tmp/a", {"/tmp/a"}},
      {"file:///tmp/a\n", {"/tmp/a"}},
      {"file:///tmp/a\r\nfile:///tmp/b\r\n", {"/tmp/a", "/tmp/b"}},
      {"  file:///tmp/a \t\n\n   \n# file:///tmp/c\n  #x\nfile:///tmp/b", {"/tmp/a", "/tmp/b"}},
      {"/tmp/a\nhttp://x/y\nfile://host/z\nfile://localhost/tmp/b\n", {"/tmp/b"}},
      // Order and repetitions are kept.
      {"file:///b\nfile:///a\nfile:///b", {"/b", "/a", "/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(uris(c.text), c.paths) << c.text;
}

// Both "cut" and "copy" head a valid list and give the same paths, so the result does not tell
// which one it was. The word is trimmed but matched with its case.
TEST(ClipboardLists, CopiedFiles) {
  struct Case {
    std::string text;
    Paths paths;
  };
  const Case cases[] = {
      {"", {}},
      {"cut\nfile:///tmp/a", {"/tmp/a"}},
      {"copy\nfile:///tmp/a\nfile:///tmp/b\n", {"/tmp/a", "/tmp/b"}},
      {"  copy \t\r\nfile:///tmp/a\r\n", {"/tmp/a"}},
      {"COPY\nfile:///tmp/a", {}},
      {"Cut\nfile:///tmp/a", {}},
      {"move\nfile:///tmp/a", {}},
      {"copy", {}},
      {"copy\n# only a comment\n/not/a/uri\nfile://elsewhere/x", {}},
      // The first line is the word alone.
      {"copy file:///tmp/a", {}},
      {"file:///tmp/a\nfile:///tmp/b", {}},
      {"copy\nfile:///tmp/a%20b", {"/tmp/a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gnome_copied_files(c.text), c.paths) << c.text;
}

TEST(ClipboardLists, ManyLines) {
  std::string text = "copy";
  Paths expected;
  for (int i = 0; i < 5000; ++i) {
    text += "\nfile:///tmp/f" + std::to_string(i);
    expected.push_back("/tmp/f" + std::to_string(i));
  }
  EXPECT_EQ(parse_gnome_copied_files(text), expected);
}

TEST(ClipboardLists, Payloads) {
  struct Case {
    Paths paths;
    // With nullopt the text is the paths joined by line feeds; a given text is used as it stands,
    // even when it is empty.
    std::optional<std::string> text;
    Payloads expected;
  };
  const Case cases[] = {
      {{"/tmp/a b"}, std::nullopt, {"copy\nfile:///tmp/a%20b", "file:///tmp/a%20b\r\n", "/tmp/a b"}},
      {{"/tmp/a", "/tmp/b"}, std::nullopt,
       {"copy\nfile:///tmp/a\nfile:///tmp/b", "file:///tmp/a\r\nfile:///tmp/b\r\n", "/tmp/a\n/tmp/b"}},
      {{"/tmp/a"}, "shown", {"copy\nfile:///tmp/a", "file:///tmp/a\r\n", "shown"}},
      {{"/tmp/a"}, "", {"copy\nfile:///tmp/a", "file:///tmp/a\r\n", ""}},
      // A path without a URI stays only in the text.
      {{"rel/a", "/tmp/b"}, std::nullopt, {"copy\nfile:///tmp/b", "file:///tmp/b\r\n", "rel/a\n/tmp/b"}},
      {{"rel/a"}, std::nullopt, {"copy", "", "rel/a"}},
      {{std::string("/tmp/a\0b", 8)}, std::nullopt, {"copy", "", std::string("/tmp/a\0b", 8)}},
      {{}, std::nullopt, {"copy", "", ""}},
      {{}, "given", {"copy", "", "given"}},
      // Bytes that are not UTF-8 are escaped in URIs and replaced in the text.
      {{"/tmp/\xFF"}, std::nullopt, {"copy\nfile:///tmp/%FF", "file:///tmp/%FF\r\n", "/tmp/\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    auto got = payloads(c.paths, c.text);
    EXPECT_EQ(got.gnome_copied_files, c.expected.gnome_copied_files);
    EXPECT_EQ(got.uri_list, c.expected.uri_list);
    EXPECT_EQ(got.text, c.expected.text);
  }
}

TEST(ClipboardLists, WrittenListsReadBack) {
  // "/tmp/%41" would come back as "/tmp/A" if the writer left the percent sign unescaped. The byte
  // FF survives only through its %FF escape.
  Paths paths = {"/tmp/a b", "/tmp/%41", "/tmp/\xC3\xA9", "/tmp/\xFF"};
  auto p = payloads(paths, std::nullopt);
  EXPECT_EQ(parse_gnome_copied_files(p.gnome_copied_files), paths);
  EXPECT_EQ(uris(p.uri_list), paths);
}

} // namespace
} // namespace lunso::clipboard
