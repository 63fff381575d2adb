// The navigation guard's rules on addresses, the record of a blocked address, which web views
// are guarded, and the embed relay's set-once port.
#include "desktop/windows/nav_guard.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"
#include "support/log_capture.h"

using namespace lunso::nav_guard;

namespace {

using lunso::nav_guard::nav_guard;

constexpr std::uint16_t kPort = 41234;
const std::string P = std::to_string(kPort);

TEST(NavGuardOrigin, SchemeHostAndPort) {
  EXPECT_EQ(origin_of("lunso://localhost/index.html"), (Origin{"lunso", "localhost", std::nullopt}));
  EXPECT_EQ(origin_of("https://Example.COM/a"), (Origin{"https", "example.com", 443}));
  EXPECT_EQ(origin_of("http://example.com:8080/"), (Origin{"http", "example.com", 8080}));
  EXPECT_EQ(origin_of("ws://h/"), (Origin{"ws", "h", 80}));
  EXPECT_EQ(origin_of("wss://h/"), (Origin{"wss", "h", 443}));
  EXPECT_EQ(origin_of("ftp://h/"), (Origin{"ftp", "h", 21}));
  EXPECT_EQ(origin_of("http://h:80/"), origin_of("http://h/"));
  EXPECT_EQ(origin_of("mailto:a@b.c"), std::nullopt);
  EXPECT_EQ(origin_of("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(origin_of("about:blank"), std::nullopt);
  EXPECT_EQ(origin_of("http://user:pw@h:81/"), (Origin{"http", "h", 81}));
  EXPECT_EQ(origin_of("http://[::1]:5/"), (Origin{"http", "[::1]", 5}));
  EXPECT_EQ(origin_of("http://h:65536/"), std::nullopt);
  EXPECT_EQ(origin_of("http://h:8x/"), std::nullopt);
  EXPECT_EQ(origin_of("not an address"), std::nullopt);
  EXPECT_EQ(origin_of("1http://h/"), std::nullopt);
}

TEST(NavGuardRules, MainWindowNavigation) {
  const std::string own = "lunso://localhost";
  const std::string embed(kEmbedPrefix);
  struct Case {
    std::string url;
    std::optional<std::uint16_t> port;
    Verdict verdict;
  };
  const Case cases[] = {
      // The interface's own pages.
      {own + "/index.html", kPort, Verdict::Allow},
      {own + "/node/abc?x=1#top", std::nullopt, Verdict::Allow},
      {own + "/", std::nullopt, Verdict::Allow},
      {own + "/%zz", std::nullopt, Verdict::Allow},
      {own, std::nullopt, Verdict::Allow},
      {"lunso://localhost:8080/index.html", std::nullopt, Verdict::Block},
      {"lunso://evil/index.html", std::nullopt, Verdict::Block},
      {"lunso:index.html", std::nullopt, Verdict::Block},
      // The embed relay's page.
      {"http://127.0.0.1:" + P + "/youtube?id=abc&start=5", kPort, Verdict::Allow},
      {"http://127.0.0.1:" + P + "/youtube", kPort, Verdict::Allow},
      {"http://127.0.0.1:" + P + "/youtube#t", kPort, Verdict::Allow},
      {"http://127.0.0.1:" + P + "/youtube?id=abc", std::nullopt, Verdict::Block},
      {"http://localhost:" + P + "/youtube", kPort, Verdict::Block},
      {"http://127.0.0.1:" + P + "/youtube/", kPort, Verdict::Block},
      {"http://127.0.0.1:" + P + "/YouTube", kPort, Verdict::Block},
      {"http://127.0.0.1:" + P + "/you%74ube", kPort, Verdict::Block},
      {"http://127.0.0.1:" + P + "/a/../youtube", kPort, Verdict::Block},
      {"http://x@127.0.0.1:" + P + "/youtube", kPort, Verdict::Allow},
      {"http://127.0.0.1:" + P + "@example.com/youtube", kPort, Verdict::Block},
      {"http://127.0.0.1:" + std::to_string(kPort + 1) + "/youtube", kPort, Verdict::Block},
      {"http://127.0.0.1/youtube", kPort, Verdict::Block},
      {"http://127.0.0.1/youtube", 80, Verdict::Block},  // the port must be written
      {"http://127.0.0.2:" + P + "/youtube", kPort, Verdict::Block},
      {"http://example.com/", kPort, Verdict::Block},
      // Blob addresses.
      {"blob:" + own + "/6f1c2a9e-0d5b-4c1e-9a3f-1b2c3d4e5f60", std::nullopt, Verdict::Allow},
      {"blob:https://example.com/6f1c2a9e", std::nullopt, Verdict::Block},
      {"blob:lunso://localhost:1/x", std::nullopt, Verdict::Block},
      {"blob:null/x", std::nullopt, Verdict::Block},
      {"blob:", std::nullopt, Verdict::Block},
      // Blank and inline frames.
      {"about:blank", std::nullopt, Verdict::Allow},
      {"about:srcdoc", std::nullopt, Verdict::Allow},
      {"about:blank#top", std::nullopt, Verdict::Block},
      {"about:config", std::nullopt, Verdict::Block},
      {"about:blank?x", std::nullopt, Verdict::Block},
      // The privacy-enhanced player.
      {embed + "dQw4w9WgXcQ", std::nullopt, Verdict::Allow},
      {embed + "dQw4w9WgXcQ?start=90", std::nullopt, Verdict::Allow},
      {embed, std::nullopt, Verdict::Allow},
      {"https://" + std::string(kEmbedHost) + "/watch?v=x", std::nullopt, Verdict::Block},
      {"https://" + std::string(kEmbedHost) + "/embed", std::nullopt, Verdict::Block},
      {"http://" + std::string(kEmbedHost) + "/embed/x", std::nullopt, Verdict::Block},
      {"https://" + std::string(kEmbedHost) + ".evil.com/embed/x", std::nullopt, Verdict::Block},
      {"https://example.com/embed/x", std::nullopt, Verdict::Block},
      // Everything else.
      {"https://example.com/", kPort, Verdict::Block},
      {"file:///etc/passwd", std::nullopt, Verdict::Block},
      {"mailto:someone@example.com", std::nullopt, Verdict::Block},
      {"workspace-media://localhost/a.mp4", std::nullopt, Verdict::Block},
      {"data:text/html,<p>x</p>", std::nullopt, Verdict::Block},
      {"javascript:alert(1)", std::nullopt, Verdict::Block},
      {"", std::nullopt, Verdict::Block},
      {std::string("lunso://localhost/a\0https://x", 30), std::nullopt, Verdict::Block},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_window_nav(c.url, c.port), c.verdict) << c.url << " port " << c.port.value_or(0);
  }
}

TEST(NavGuardRules, TheRecordNamesTheHostOrTheSchemeOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/private/path?token=secret", "example.com"},
      {"http://127.0.0.1:9/youtube?id=x", "127.0.0.1"},
      {"mailto:someone@example.com", "mailto"},
      {"file:///home/user/secret.txt", "file"},
      {"about:config", "about"},
      {"data:text/html,secret", "data"},
      {"https://user:password@example.com/", "example.com"},
      {"not an address", ""},
  };
  for (const auto& [url, named] : cases) {
    EXPECT_EQ(blocked_record(url), "[nav-guard] blocked a navigation to " + named) << url;
  }
}

class NavGuardHook : public ::testing::Test {
 protected:
  // The warning records made during the test.
  std::vector<std::string> records() { return m_log.warnings(); }

 private:
  lunso::test_support::LogCapture m_log;
};

TEST_F(NavGuardHook, GuardsAppWindowsOnly) {
  const std::string site = "https://example.com/secret?q=1";
  EXPECT_FALSE(nav_guard("main", site));
  EXPECT_FALSE(nav_guard("win-2", site));
  EXPECT_EQ(records(), (std::vector<std::string>{"[nav-guard] blocked a navigation to example.com",
                                                 "[nav-guard] blocked a navigation to example.com"}));
  for (std::string label : {"web-1", "win-", "win-1a", "main2", ""}) EXPECT_TRUE(nav_guard(label, site)) << label;
  EXPECT_TRUE(nav_guard("main", "lunso://localhost/index.html"));
  EXPECT_EQ(records().size(), 2u);
}

// One process, one relay port: before the relay has bound, its page is blocked; after, it is
// allowed, and the port never changes again.
TEST_F(NavGuardHook, TheRelayPortIsSetOnce) {
  const std::string relay = "http://127.0.0.1:" + P + "/youtube?id=abc&start=5";
  ASSERT_EQ(embed_relay_port(), std::nullopt);
  EXPECT_FALSE(nav_guard("win-2", relay));
  EXPECT_FALSE(set_embed_relay_port(0));
  EXPECT_EQ(embed_relay_port(), std::nullopt);
  EXPECT_TRUE(set_embed_relay_port(kPort));
  EXPECT_TRUE(nav_guard("win-2", relay));
  EXPECT_FALSE(set_embed_relay_port(kPort + 1));
  EXPECT_EQ(embed_relay_port(), kPort);
}

} // namespace
