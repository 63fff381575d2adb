/*
 * Checks two URL helpers against tables of inputs and exact results: one reduces an address to its
 * origin, the other undoes percent escapes.
 */
#include "shell/url.h"

#include <gtest/gtest.h>

using lunso::shell::origin_of;
using lunso::shell::percent_decode;

TEST(Url, OriginOfAddresses) {
  struct Case {
    const char* url;
    const char* origin;
  };
  // A scheme's default port is dropped (443 for https, 80 for http) while 8080 stays. A blob
  // address takes the origin of the address inside it, and whatever has no origin gives the text
  // "null", the empty string included.
  const Case cases[] = {
      {"lunso://localhost/index.html", "lunso://localhost"},
      {"lunso://localhost", "lunso://localhost"},
      {"LUNSO://localhost/x", "lunso://localhost"},
      {"lunso://localhost:8080/", "lunso://localhost:8080"},   // a port makes another origin
      {"lunso://LocalHost/", "lunso://LocalHost"},              // custom schemes keep the host's case
      {"https://Example.COM/a?b#c", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/youtube", "http://127.0.0.1:8080"},
      {"workspace-media://localhost/a.png", "workspace-media://localhost"},
      {"blob:lunso://localhost/0b1c", "lunso://localhost"},
      {"blob:https://evil.example/0b1c", "https://evil.example"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"file:///etc/passwd", "null"},
      {"null", "null"},
      {"", "null"},
      {"not a url", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(Url, PercentDecoding) {
  struct Case {
    // A std::string, not a C string, because "%00x" decodes to two bytes of which the first is
    // zero.
    std::string in;
    std::string out;
  };
  // Incomplete or non-hex escapes pass through unchanged, and hex digits count in either case.
  const Case cases[] = {
      {"plugin%3Afs%7Cread_file", "plugin:fs|read_file"},
      {"vault_status", "vault_status"},
      {"a%20b", "a b"},
      {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%zzb", "a%zzb"},
      {"%00x", std::string("\0x", 2)},
      {"100%25", "100%"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}
