#include "base/file_uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lunso::base {
namespace {

// Dropped and pasted file lists: only local files count.
TEST(FileUri, LocalPathOrNothing) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///tmp/a", "/tmp/a"},
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file://localhost/tmp/a", "/tmp/a"},
      {"file://LOCALHOST/tmp/a", "/tmp/a"},
      {"file://LocalHost/tmp/a", "/tmp/a"},
      // GLib hands back the path part of a remote file as if it were local.
      {"file://otherhost/etc/passwd", std::nullopt},
      {"file://OTHERHOST/etc/passwd", std::nullopt},
      {"file://localhost.example/tmp/a", std::nullopt},
      {"/tmp/a", std::nullopt},
      {"tmp/a", std::nullopt},
      {"https://example.com/a", std::nullopt},
      {"file:///tmp/%zz", std::nullopt},
      // An escaped NUL would cut the path short at the first system call.
      {"file:///tmp/a%00.txt", std::nullopt},
      {std::string("file:///tmp/a\0b", 15), std::nullopt},
      // Non-UTF-8 bytes escaped in the URI come back as the same bytes.
      {"file:///tmp/%FF", "/tmp/\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_uri_path(c.uri), c.path) << c.uri;
}

} // namespace
} // namespace lunso::base
