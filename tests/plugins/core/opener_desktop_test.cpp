// The real launcher against a desktop whose default handler is a small recording program: the
// page's address reaches it, and a reveal without a file manager on the bus opens the folder.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "plugins/opener.h"
#include "plugins/core/plugin_harness.h"

using namespace lunso::shell;
using namespace lunso::shell::plugins;
using namespace lunso::shell::plugins::testing;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  auto text = read_file(path).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool wait_for_lines(const std::string& path, std::size_t n) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (lines_of(path).size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(DesktopLauncher, OpensWithTheDesktopsDefaultHandler) {
  TempDir t;
  std::string record = t / "record.txt";
  std::string script = t / "bin/record";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
  chmod(script.c_str(), 0755);
  write_file(t / "data/applications/lunso-test-open.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script +
                 " %u\nMimeType=x-scheme-handler/https;inode/directory;\n");
  write_file(t / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=lunso-test-open.desktop\n"
             "inode/directory=lunso-test-open.desktop\n");
  write_file(t / "folder/item.txt", "x");
  // Only this desktop: no system handlers, no session bus (so no file manager).
  setenv("XDG_DATA_HOME", (t / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (t / "config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (t / "none").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (t / "none").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lunso-test-bus", 1);

  auto opener = std::make_shared<Opener>(lunso::acl::OpenerScope(tables().plugin_scopes.at("opener")),
                                         std::make_shared<DesktopLauncher>());
  PluginHarness h;
  h.add("opener", [opener](AppHandle& app, std::string_view c, Invoke&& call, Responder r) {
    return opener->handle(app, c, std::move(call), std::move(r));
  });
  EXPECT_EQ(json(h.call("plugin:opener|open_url", Json{{"url", "https://example.invalid/a?b=c"}})), Json(nullptr));
  ASSERT_TRUE(wait_for_lines(record, 1));
  EXPECT_EQ(lines_of(record)[0], "https://example.invalid/a?b=c");

  EXPECT_TRUE(opener->reveal(t / "folder/item.txt"));
  ASSERT_TRUE(wait_for_lines(record, 2));
  // GIO hands a local item to a handler as a path or as a file address.
  std::string shown = lines_of(record)[1];
  EXPECT_TRUE(shown == t / "folder" || shown == "file://" + (t / "folder")) << shown;

  // No handler for this kind of address: GIO's own text comes back.
  auto r = h.call("plugin:opener|open_url", Json{{"url", "mailto:x@example.invalid"}});
  ASSERT_TRUE(rejection(r));
  EXPECT_FALSE(rejection(r)->empty());
}

} // namespace
