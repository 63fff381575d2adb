// The opener's page script in a real page: links that would open a new window, to the four
// schemes it hands on, go to the system's handler; everything else stays with the page.
#include "plugins/plugin_set.h"
#include "window/plugins/plugin_page.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::testing;

namespace {

// Takes the place of the system's handler: it notes each request and reports success, so no
// outside program starts. The lock lets the test poll the list while commands may still be adding
// to it.
class RecordingLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    std::lock_guard lock(m);
    opened.push_back(uri);
    return {};
  }
  std::expected<void, std::string> show_items(const std::vector<std::string>& uris) override {
    std::lock_guard lock(m);
    shown.insert(shown.end(), uris.begin(), uris.end());
    return {};
  }
  // Returns a copy made under the lock, so the caller can go through it while more links arrive.
  std::vector<std::string> opened_now() {
    std::lock_guard lock(m);
    return opened;
  }
  std::mutex m;
  // `shown` is read directly, but not before run_scenario has returned.
  std::vector<std::string> opened, shown;
};

// Each link is one case. "plain" and "tel" have no target and depend on a modifier key, "file" and
// "script" have schemes that are not handed on, "kept" cancels its own click, and "nested" has its
// target in capitals and is clicked on the element inside it.
const char* kLinks = R"HTML(<!doctype html><html><body>
<a id="blank" target="_blank" href="https://example.invalid/blank">blank</a>
<a id="plain" href="https://example.invalid/plain">plain</a>
<a id="tel" href="tel:+4930123">tel</a>
<a id="file" target="_blank" href="file:///etc/passwd">file</a>
<a id="script" target="_blank" href="javascript:void(0)">script</a>
<a id="kept" target="_blank" href="https://example.invalid/kept" onclick="event.preventDefault()">kept</a>
<a id="nested" target="_BLANK" href="mailto:someone@example.invalid"><b id="inner">mail</b></a>
</body></html>)HTML";

TEST(OpenerLinks, NewWindowLinksGoToTheSystemHandler) {
  auto launcher = std::make_shared<RecordingLauncher>();
  auto opener = std::make_shared<Opener>(lunso::acl::OpenerScope(lunso::acl::build_access_tables()->plugin_scopes.at("opener")),
                                         launcher);
  Builder b;
  b.assets(memory_assets({{"/index.html", kLinks}}));
  b.window(test_window("main"));
  b.access_check(program_access());
  b.plugin(make_opener_plugin(opener));
  std::vector<std::string> opened;
  Json still_here;
  int status = run_scenario(std::move(b), [&](App& app) {
    auto view = app.webview("main");
    ASSERT_TRUE(view && wait_for_page(*view));
    // The made-up clicks must bubble, or the one on "inner" would not reach the link around it,
    // and must be cancelable, or preventDefault would do nothing. Ctrl and shift turn the links
    // without a target into ones that would open a new window.
    page_call(*view, R"(
      const click = (id, init) => document.getElementById(id).dispatchEvent(
          new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init || {})));
      document.getElementById('blank').click();
      click('plain', { ctrlKey: true });
      click('tel', { shiftKey: true });
      click('file');
      click('script');
      click('kept');
      click('inner');
      return true;)");
    // Four of the seven clicks are expected to arrive; this waits up to about 5 seconds for them.
    for (int i = 0; i < 500 && launcher->opened_now().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // nothing more arrives
    opened = launcher->opened_now();
    // Gives the page's address if the link is still there and false otherwise, so a page that
    // navigated away fails the comparison.
    still_here = page_call(*view, "return document.getElementById('blank') !== null && location.href;");
    EXPECT_EQ(ok_of(page_invoke(*view, "plugin:opener|reveal_item_in_dir", {{"path", "/home/u/a.md"}})), nullptr);
  });
  EXPECT_EQ(status, 0);
  // The links are compared as a set: sorting removes the order of arrival, and the expected list
  // is written in sorted order.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/blank", "https://example.invalid/plain",
                                              "mailto:someone@example.invalid", "tel:+4930123"}));
  EXPECT_EQ(still_here, Json("lunso://localhost/index.html"));
  // The page passed a plain path, and the launcher received it as a file URI.
  EXPECT_EQ(launcher->shown, std::vector<std::string>{"file:///home/u/a.md"});
}

} // namespace
