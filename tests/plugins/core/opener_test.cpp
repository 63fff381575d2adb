// The opener over a recording launcher: the address scope for pages, the native open and
// reveal without it, and the reveal's fall-back to the item's folder.
#include "plugins/desktop_services.h"
#include "plugins/opener.h"
#include "plugins/core/plugin_harness.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/os_error.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::plugins::testing;

namespace {

// Tests the opener without starting a program: a launcher that only records stands in for the
// desktop, and its two switches make either way of showing something fail. Page calls go through
// the harness and therefore the access check and the address scope, while native calls go straight
// to the Opener. Both end in the same launcher, whose lists show what would have been opened. The
// last test adds fake dialogs and drives the vault's desktop interface over the same opener.
class RecordingLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    std::lock_guard lock(m);
    // Recorded before the error is returned, so a failed attempt still shows up in the list. An
    // empty list thus proves that the launcher was not asked at all.
    opened.push_back(uri);
    if (open_error) return std::unexpected(*open_error);
    return {};
  }
  std::expected<void, std::string> show_items(const std::vector<std::string>& uris) override {
    std::lock_guard lock(m);
    shown.insert(shown.end(), uris.begin(), uris.end());
    // This failure is what sends reveal() to its second way, opening the item's folder through
    // open_uri().
    if (!file_manager) return std::unexpected(std::string("The name org.freedesktop.FileManager1 was not provided"));
    return {};
  }
  std::mutex m;
  std::vector<std::string> opened, shown;
  bool file_manager = true;
  std::optional<std::string> open_error;
};

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher = std::make_shared<RecordingLauncher>();
    opener = std::make_shared<Opener>(lunso::acl::OpenerScope(tables().plugin_scopes.at("opener")), launcher);
    auto o = opener;
    h.add("opener", [o](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
      return o->handle(app, c, std::move(call), std::move(r));
    });
  }
  std::shared_ptr<RecordingLauncher> launcher;
  std::shared_ptr<Opener> opener;
  PluginHarness h;
};

TEST_F(OpenerTest, PagesOpenOnlyAddressesInTheScope) {
  // The scheme is compared without regard to case. The row with the NUL gives its length, 23,
  // because the literal would otherwise end after the slash and become a permitted address.
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://example.com/a?b=1", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+49301234", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"lunso://localhost/index.html", false},
      {"ftp://example.com/x", false},
      {"https:/", false},
      {std::string("https://a.example/\0evil", 23), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each row, so that the comparison below sees only this row's address.
    launcher->opened.clear();
    Reply r = h.call("plugin:opener|open_url", Json{{"url", c.url}});
    if (c.opens) {
      EXPECT_EQ(json(r), Json(nullptr));
      EXPECT_EQ(launcher->opened, std::vector<std::string>{c.url});
    } else {
      EXPECT_EQ(rejection(r), "Not allowed to open url " + c.url);
      EXPECT_TRUE(launcher->opened.empty());
    }
  }
  EXPECT_EQ(rejection(h.call("plugin:opener|open_url", Json{{"url", "https://x.example"}, {"with", "firefox"}})),
            "opening with a named program is not offered");
  // An address within the scope can still fail in the launcher, and the page then gets the
  // launcher's text unchanged.
  launcher->open_error = "Operation not supported";
  EXPECT_EQ(rejection(h.call("plugin:opener|open_url", Json{{"url", "https://x.example"}})), "Operation not supported");
}

TEST_F(OpenerTest, NativeCallersOpenAndRevealWithoutTheScope) {
  EXPECT_TRUE(opener->open_path("/home/u/Lunso/Wiki"));
  EXPECT_EQ(launcher->opened.back(), "file:///home/u/Lunso/Wiki");
  // A path becomes a file address by percent-encoding its bytes: the space turns into %20 and the
  // three UTF-8 bytes E4 B8 AD into %E4%B8%AD, while slashes stay.
  EXPECT_TRUE(opener->open_path("/tmp/a b/\xe4\xb8\xad"));
  EXPECT_EQ(launcher->opened.back(), "file:///tmp/a%20b/%E4%B8%AD");
  // Eight bytes with a NUL after "/tmp/a". It is refused, since cutting it at the NUL would open a
  // different path.
  EXPECT_FALSE(opener->open_path(std::string("/tmp/a\0b", 8)));

  EXPECT_TRUE(opener->reveal("/home/u/Lunso Archive/copy"));
  EXPECT_EQ(launcher->shown.back(), "file:///home/u/Lunso%20Archive/copy");

  // No file manager on the bus: the item's folder opens instead; its error is passed on.
  TempDir dir;
  std::filesystem::create_directories(dir / "notes");
  std::ofstream(dir / "page.html") << "<script></script>";
  launcher->file_manager = false;
  launcher->opened.clear();
  // a.md was never created. The fall-back looks at the folder, not at the item, so revealing
  // something already gone still opens notes.
  EXPECT_TRUE(opener->reveal(dir / "notes/a.md"));
  EXPECT_EQ(launcher->opened, std::vector<std::string>{"file://" + dir.path() + "/notes"});

  // Only a real folder is opened that way: the "folder" of page.html/x is a file, which would
  // open in its default handler; a missing folder is the system's error.
  launcher->opened.clear();
  EXPECT_EQ(opener->reveal(dir / "page.html/x").error(), lunso::base::os_error_text(ENOTDIR));
  // Simplified as text, page.html/.. would be the temporary folder itself and would open. The
  // expected error shows that the path is judged as the system walks it, where a file has no
  // parent entry below it.
  EXPECT_EQ(opener->reveal(dir / "page.html/..").error(), lunso::base::os_error_text(ENOTDIR));
  EXPECT_FALSE(opener->reveal(dir / "page.html/./x"));
  EXPECT_FALSE(opener->reveal(dir / "missing/a.md"));
  EXPECT_TRUE(launcher->opened.empty());

  launcher->open_error = "No application is registered as handling this file";
  EXPECT_EQ(opener->reveal(dir / "notes/a.md").error(), "No application is registered as handling this file");
}

TEST_F(OpenerTest, PagesRevealAbsolutePathsOnly) {
  EXPECT_EQ(json(h.call("plugin:opener|reveal_item_in_dir", Json{{"path", "/home/u/x.txt"}})), Json(nullptr));
  EXPECT_EQ(launcher->shown.back(), "file:///home/u/x.txt");
  // A page may send one path or a list of them under a different key.
  EXPECT_EQ(json(h.call("plugin:opener|reveal_item_in_dir", Json{{"paths", {"/a", "/b"}}})), Json(nullptr));
  EXPECT_EQ(rejection(h.call("plugin:opener|reveal_item_in_dir", Json{{"path", "relative/x"}})),
            "not an absolute path: relative/x");
  // The native side may open a path, but pages are not granted this command and have to use reveal
  // instead.
  EXPECT_EQ(rejection(h.call("plugin:opener|open_path", Json{{"path", "/etc"}})),
            "Command plugin:opener|open_path not allowed by ACL");
}

// Answers at once with whatever the test has stored and keeps the arguments it was given. The
// window passed to pick_files() is not recorded.
class FakeDialogs : public FileDialogs {
 public:
  FolderChoice pick_folder(const std::string& start, const std::optional<std::string>& window) override {
    starts.push_back(start);
    windows.push_back(window);
    return folder;
  }
  FilesChoice pick_files(const std::optional<NameFilter>& filter, const std::optional<std::string>&) override {
    filters.push_back(filter);
    return files;
  }
  std::vector<std::string> starts;
  std::vector<std::optional<std::string>> windows;
  std::vector<std::optional<NameFilter>> filters;
  // Three outcomes are possible: a path, an empty optional when nothing was chosen, and an error
  // text. Callers must keep the last two apart.
  FolderChoice folder = std::optional<std::string>("/picked");
  FilesChoice files;
};

TEST_F(OpenerTest, TheVaultDesktopPassesChoicesAndErrorsThrough) {
  auto dialogs = std::make_shared<FakeDialogs>();
  auto services = std::make_shared<DesktopServices>(dialogs, opener);
  auto vault = make_vault_desktop(services);

  EXPECT_EQ(vault->pick_folder("/home/u/Lunso/Sources").value(), std::optional<std::string>("/picked"));
  EXPECT_EQ(dialogs->starts.back(), "/home/u/Lunso/Sources");
  // The vault interface takes no window, so the dialog is asked for without one.
  EXPECT_EQ(dialogs->windows.back(), std::nullopt);
  dialogs->folder = std::optional<std::string>();
  EXPECT_EQ(vault->pick_folder("/x").value(), std::optional<std::string>());
  dialogs->folder = std::unexpected(std::string("the chosen folder is not a local path: sftp://h/x"));
  EXPECT_EQ(vault->pick_folder("/x").error(), "the chosen folder is not a local path: sftp://h/x");

  launcher->file_manager = false;
  launcher->open_error = "boom";
  EXPECT_EQ(vault->open_path("/home/u/Lunso/Wiki").error(), "boom");
  // The folder has to be real although k is not: the fall-back then gets as far as the launcher,
  // and "boom" comes back instead of an error about the folder.
  TempDir archive;
  EXPECT_EQ(vault->reveal_path(archive / "k").error(), "boom");

  dialogs->files = std::vector<std::optional<std::string>>{"/a.png", std::nullopt};
  auto picked = services->pick_files(NameFilter{"Image", {"png", "jpg"}}, "win-2");
  ASSERT_TRUE(picked);
  // The entry without a path is kept, so the caller still sees that two files were picked.
  EXPECT_EQ(picked->size(), 2u);
  EXPECT_EQ(dialogs->filters.back()->name, "Image");
}

} // namespace
