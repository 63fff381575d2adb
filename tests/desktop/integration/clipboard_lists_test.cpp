/*
 * Checks how file lists are read from clipboard texts, chosen between two clipboard targets,
 * packed into one NUL-separated string and written out as clipboard payloads. The readers turn
 * text into paths; files_of puts them behind a fetch callback and falls back from the copied-files
 * target to the URI list. The tests on bounds run the same sizes through both readers, and
 * split_paths has the same limit on its count. The last test sends written payloads through the
 * readers again.
 */
#include "desktop/integration/clipboard_lists.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lunso::clipboard {
namespace {

using Paths = std::vector<std::string>;

// Trimming, blank lines, comments and both line endings are mixed in one row on purpose: of its
// seven lines only the first and the last give a path.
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

// Without a valid first line the whole text gives nothing, even if proper URIs follow. A list that
// starts straight with a URI is therefore empty here, though uris would read it.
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

// A list is taken whole up to its bounds and refused whole past them, in either format.
TEST(ClipboardLists, BoundsRefuseTheWholeList) {
  // The head stands before the generated lines, so one helper serves both formats. Every line ends
  // in a line feed, so a head must end in one too or be empty.
  auto lines = [](std::size_t count, const std::string& head) {
    std::string text = head;
    for (std::size_t i = 0; i < count; ++i) text += "file:///f/" + std::to_string(i) + "\n";
    return text;
  };
  // The refused row expects 0 and not kMaxFiles: a list that is too long is not cut to fit, as a
  // paste of only some of the files would look complete.
  struct Case {
    const char* name;
    std::size_t paths;
    std::size_t expected;
  } cases[] = {
      {"at the bound", kMaxFiles, kMaxFiles},
      {"one past it", kMaxFiles + 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uris(lines(c.paths, "")).size(), c.expected) << c.name;
    EXPECT_EQ(parse_gnome_copied_files(lines(c.paths, "copy\n")).size(), c.expected) << c.name;
    // Lines that give no path do not count.
    EXPECT_EQ(uris(lines(c.paths, "#\n\nhttp://x/\n")).size(), c.expected) << c.name;
  }
}

// A row maps target names to the texts on offer, and a missing key means the target is not
// offered. In the row past the byte bound the filler is a comment line after a good URI, so only
// the length can make that text unusable.
TEST(ClipboardLists, FilesOfTheTwoTargets) {
  using Offer = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Offer offer;
    Paths paths;
  } cases[] = {
      {"nothing offered", {}, {}},
      {"copied files first",
       {{"x-special/gnome-copied-files", "cut\nfile:///a"}, {"text/uri-list", "file:///b"}},
       {"/a"}},
      {"an unusable copied-files text gives way to the URI list",
       {{"x-special/gnome-copied-files", "move\nfile:///a"}, {"text/uri-list", "file:///b\r\n"}},
       {"/b"}},
      {"the URI list alone", {{"text/uri-list", "file:///b"}}, {"/b"}},
      // Bytes that are not UTF-8 are replaced before the URIs are read.
      {"invalid bytes", {{"text/uri-list", "file:///b\xFF\nfile:///c"}}, {"/b\xEF\xBF\xBD", "/c"}},
      {"a text past the byte bound counts as not offered",
       {{"x-special/gnome-copied-files", "copy\nfile:///a\n" + std::string(kMaxFileListBytes, '#')},
        {"text/uri-list", "file:///b"}},
       {"/b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // Notes the order of requests and answers from the row. It captures locals by reference, which
    // holds because files_of has returned before they go out of scope.
    auto fetch = [&](const char* target) -> std::optional<std::string> {
      asked.push_back(target);
      auto found = c.offer.find(target);
      if (found == c.offer.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(files_of(fetch), c.paths) << c.name;
    // Only the first request is pinned down; whether the second target is asked for as well is
    // left open.
    EXPECT_EQ(asked.front(), "x-special/gnome-copied-files") << c.name;
  }
}

TEST(ClipboardLists, JoinedPathsSplitBack) {
  // The separator is NUL because a path can hold spaces, line feeds and bytes that are not UTF-8,
  // but never a NUL.
  const Paths paths = {"/a b", "/tmp/\xFF", "/c"};
  EXPECT_EQ(split_paths(join_paths(paths)), paths);
  // An empty string is a valid list of no paths, which differs from the nullopt given for
  // malformed bytes below.
  EXPECT_EQ(split_paths(""), Paths());
  struct Bad {
    const char* name;
    // The explicit length is needed, since a plain literal would end at its first NUL. Four bytes
    // leave "/a", its NUL and a "/" that nothing terminates.
    std::string bytes;
  } bad[] = {
      {"a last path without its NUL", std::string("/a\0/b", 4)},
      {"more paths than the bound", std::string(kMaxFiles + 1, '\0')},
  };
  for (const auto& c : bad) EXPECT_EQ(split_paths(c.bytes), std::nullopt) << c.name;
  // A string of NULs alone is a run of empty paths, one for each byte, so this hits the bound
  // exactly.
  EXPECT_EQ(split_paths(std::string(kMaxFiles, '\0'))->size(), kMaxFiles);
}

TEST(ClipboardLists, Payloads) {
  struct Case {
    Paths paths;
    // Unset and empty differ: unset derives the text from the paths, empty is passed on as an
    // empty text.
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
  // The four paths cover a space, a literal percent sign, valid UTF-8 and an invalid byte. Both
  // written forms must return them byte for byte, which the plain text could not do for the last
  // one.
  Paths paths = {"/tmp/a b", "/tmp/%41", "/tmp/\xC3\xA9", "/tmp/\xFF"};
  auto p = payloads(paths, std::nullopt);
  EXPECT_EQ(parse_gnome_copied_files(p.gnome_copied_files), paths);
  EXPECT_EQ(uris(p.uri_list), paths);
}

} // namespace
} // namespace lunso::clipboard
