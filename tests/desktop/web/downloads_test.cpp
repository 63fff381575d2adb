// Downloads from web tabs without a display: whose download a notice is, what the hosting window
// is told, and which files may be revealed. The record is process-wide: each test uses its own
// labels, web views and addresses.
#include "desktop/web/downloads.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/web/web_commands.h"
#include "desktop/web/fake_tab_host.h"
#include "dispatch/headless_app.h"

using namespace lunso;
using namespace lunso::web;
using web::testing::FakeHost;
using web::testing::SentEvent;
using Kind = shell::DownloadEvent::Kind;

namespace {

int views[100];
ViewId view(int i) { return &views[i]; }

TEST(DownloadOwners, TheNewestRecordDecides) {
  register_download_tab("web-oa", view(1));
  register_download_tab("web-ob", view(2));
  download_started("https://o.org/f.zip", view(2));
  download_started("HTTPS://o.org/f.zip", view(1));  // the same address, in normal form
  EXPECT_TRUE(download_is_from("web-oa", "https://o.org/f.zip"));
  EXPECT_FALSE(download_is_from("web-ob", "https://o.org/f.zip"));
  // Nothing recorded: the address, or the tab.
  EXPECT_TRUE(download_is_from("web-ob", "https://o.org/other.zip"));
  EXPECT_TRUE(download_is_from("web-unknown", "https://o.org/f.zip"));

  // A tab registered again under its web view takes that view's place.
  register_download_tab("web-oc", view(1));
  EXPECT_TRUE(download_is_from("web-oa", "https://o.org/f.zip"));  // no longer registered
  EXPECT_TRUE(download_is_from("web-oc", "https://o.org/f.zip"));

  // After 64 newer downloads the record forgets: every tab reports it.
  for (int i = 0; i < 64; ++i) download_started("https://o.org/n" + std::to_string(i), view(3));
  EXPECT_TRUE(download_is_from("web-ob", "https://o.org/f.zip"));
  EXPECT_FALSE(download_is_from("web-ob", "https://o.org/n0"));
}

TEST(DownloadNames, PathElseTheAddressesLastSegment) {
  struct Case {
    std::optional<std::string> path;
    std::string url;
    std::string name;
  } cases[] = {
      {"/home/u/Downloads/report (1).pdf", "https://a.org/x/report.pdf", "report (1).pdf"},
      {"/home/u/Downloads/\xFF.bin", "https://a.org/x.bin", "\xEF\xBF\xBD.bin"},
      {std::nullopt, "https://a.org/x/r%C3%A9sum%C3%A9.pdf?v=1", "r%C3%A9sum%C3%A9.pdf"},
      {std::nullopt, "https://a.org/dir/", ""},
      {std::nullopt, "https://a.org", ""},
      {std::string("/home/u/"), "https://a.org/f", "f"},
      {std::nullopt, "not an address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(download_name(c.path, c.url), c.name) << c.url;
}

class TabDownloads : public ::testing::Test {
 protected:
  TabDownloads() {
    host->add_window("win-2");
    EXPECT_TRUE(open(*host, "win-2", "dl", "https://a.org/", {0, 0, 10, 10}, Labels{}));
    host->clear_events();
    tab = host->tab("web-dl")->config;
  }
  bool notice(Kind kind, std::string url, std::optional<std::string> path, bool ok = false) {
    return tab.on_download(shell::DownloadEvent{kind, std::move(url), std::move(path), ok});
  }
  std::string reveal_answer(const std::string& path) {
    auto reply = harness.call("web_reveal_download", Json{{"path", path}}, {}, "main");
    return dispatch::rejection_of(reply).value_or("<answered>");
  }

  FakeHost host;
  shell::ChildWebViewConfig tab;
  std::vector<std::string> revealed;
  dispatch::Harness harness{[this](dispatch::Dispatcher& d) {
    register_commands(d, nullptr, [this](const std::string& path) -> std::expected<void, std::string> {
      revealed.push_back(path);
      if (path.ends_with("broken")) return std::unexpected(std::string("no file manager here"));
      return {};
    });
  }};
};

TEST_F(TabDownloads, FinishedDownloadsGoToTheHostingWindow) {
  // The proposed destination is kept, and used when the finished notice has no path.
  EXPECT_TRUE(notice(Kind::Requested, "https://a.org/get/one.pdf", "/tmp/dl-test/one.pdf"));
  EXPECT_TRUE(notice(Kind::Finished, "https://a.org/get/one.pdf", std::nullopt, true));
  EXPECT_TRUE(notice(Kind::Requested, "https://a.org/get/two.pdf", "/tmp/dl-test/two (1).pdf"));
  EXPECT_TRUE(notice(Kind::Finished, "https://a.org/get/two.pdf", "/tmp/dl-test/two (1).pdf", false));
  EXPECT_TRUE(notice(Kind::Finished, "https://a.org/get/", std::nullopt, false));
  EXPECT_EQ(host->events(), (std::vector<SentEvent>{
                                {"win-2", "web-page", download_event("dl", "one.pdf", "/tmp/dl-test/one.pdf", true)},
                                {"win-2", "web-page", download_event("dl", "two (1).pdf", std::nullopt, false)},
                                {"win-2", "web-page", download_event("dl", "", std::nullopt, false)},
                            }));
  EXPECT_EQ(base::dump_json(host->events()[0].payload),
            R"({"kind":"download","id":"dl","name":"one.pdf","path":"/tmp/dl-test/one.pdf","ok":true})");

  // Only the successful file can be revealed, written any way the same path can be.
  EXPECT_EQ(reveal_answer("/tmp/dl-test/one.pdf/"), "<answered>");
  EXPECT_EQ(reveal_answer("/tmp//dl-test/one.pdf"), "<answered>");
  EXPECT_EQ(reveal_answer("/tmp/dl-test/two (1).pdf"), "notDownloaded");
  EXPECT_EQ(reveal_answer("/etc/passwd"), "notDownloaded");
  EXPECT_EQ(reveal_answer("/tmp/dl-test/../dl-test/one.pdf"), "notDownloaded");
  EXPECT_EQ(revealed, (std::vector<std::string>{"/tmp/dl-test/one.pdf/", "/tmp//dl-test/one.pdf"}));

  EXPECT_TRUE(notice(Kind::Finished, "https://a.org/broken", "/tmp/dl-test/broken", true));
  EXPECT_EQ(reveal_answer("/tmp/dl-test/broken"), "no file manager here");
}

TEST_F(TabDownloads, AnotherViewsDownloadIsNotReported) {
  register_download_tab("web-dl", view(50));
  download_started("https://a.org/shared.zip", view(51));
  EXPECT_TRUE(notice(Kind::Requested, "https://a.org/shared.zip", "/tmp/dl-test/shared.zip"));
  EXPECT_TRUE(notice(Kind::Finished, "https://a.org/shared.zip", "/tmp/dl-test/shared.zip", true));
  EXPECT_TRUE(host->events().empty());
  EXPECT_EQ(reveal_answer("/tmp/dl-test/shared.zip"), "notDownloaded");

  // Its own download of the same address is newer: reported.
  download_started("https://a.org/shared.zip", view(50));
  EXPECT_TRUE(notice(Kind::Finished, "https://a.org/shared.zip", "/tmp/dl-test/shared.zip", true));
  EXPECT_EQ(host->events().size(), 1u);
}

} // namespace
