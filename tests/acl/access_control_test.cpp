/*
 * Checks two judgements of the access control: whether an origin counts as local, and whether a
 * command call may run. The origin tests feed strings straight to `is_local_origin`. The decision
 * test builds whole invocations and passes them to `check`, whose answer depends on the command,
 * the window label, the web view label, the origin and the shell's own local mark together. Each
 * test builds its own access control from the built-in tables, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "acl/access_control.h"

namespace lunso::acl {
namespace {

AccessControl make(LocalOrigins origins = {}) { return AccessControl(build_access_tables().value(), origins); }

TEST(AccessControl, LocalOrigins) {
  const AccessControl acl = make();
  // The asset scheme is matched by parts, not by prefix: case is ignored and a path may follow,
  // but a port, a user name or a longer host makes the origin remote. For `workspace-media` the
  // scheme alone decides, so any host passes, and even `workspace-media:x` without slashes.
  const std::pair<const char*, bool> cases[] = {
      {"lunso://localhost", true},
      {"lunso://localhost/index.html", true},
      {"LUNSO://LocalHost", true},
      {"lunso://localhost:8080", false},
      {"lunso://localhost.evil.com", false},
      {"lunso://user@localhost", false},
      {"lunso://other", false},
      {"lunso:localhost", false},
      {"workspace-media://localhost", true},
      {"workspace-media://any/where", true},
      {"workspace-media:x", true},
      {"workspace-mediax://localhost", false},
      {"https://localhost", false},
      {"http://127.0.0.1:1420", false},
      {"file:///index.html", false},
      {"null", false},
      {"", false},
      {"://localhost", false},
  };
  for (const auto& [origin, local] : cases) EXPECT_EQ(acl.is_local_origin(origin), local) << origin;
}

// A configured asset origin takes the place of the default instead of joining it, and its port
// counts: 1420 is local, 1421 is not. The media scheme stays local either way.
TEST(AccessControl, DevelopmentOriginReplacesTheAssetScheme) {
  LocalOrigins origins;
  origins.asset_origin = "http://localhost:1420";
  const AccessControl acl = make(origins);
  EXPECT_TRUE(acl.is_local_origin("http://localhost:1420"));
  EXPECT_FALSE(acl.is_local_origin("http://localhost:1421"));
  EXPECT_FALSE(acl.is_local_origin("lunso://localhost"));
  EXPECT_TRUE(acl.is_local_origin("workspace-media://localhost"));
}

// Origin and mark are separate arguments so that a row can make them contradict each other. Equal
// window and web view labels stand for a window's own web view, different ones for a child laid
// over it.
shell::Invoke call(std::string name, std::string window, std::string webview, std::string origin, bool marked) {
  shell::Invoke c;
  c.command = std::move(name);
  c.window_label = std::move(window);
  c.webview_label = std::move(webview);
  c.origin = std::move(origin);
  c.local_origin = marked;
  return c;
}

TEST(AccessControl, Decisions) {
  const AccessControl acl = make();
  const std::string app = "lunso://localhost";
  const std::string site = "https://example.com";
  struct Case {
    shell::Invoke call;
    bool allowed;
  };
  // A call must pass several conditions at once, so most refused rows spoil just one. For example,
  // `vault_status` in "main" passes with the app origin and the mark set, and is refused once the
  // mark is false, the origin is the site, or the web view is "web-t1".
  const Case cases[] = {
      // the interface's windows and their plug-in commands
      {call("plugin:window|close", "main", "main", app, true), true},
      {call("plugin:fs|read_text_file", "win-3", "win-3", app, true), true},
      {call("plugin:sql|execute", "win-12", "win-12", app, true), true},
      {call("plugin:window|set_size", "main", "main", app, true), false},
      {call("plugin:fs|size", "main", "main", app, true), false},
      {call("plugin:opener|open_path", "main", "main", app, true), false},
      {call("plugin:updater|check", "main", "main", app, true), false},
      {call("plugin:dialog|message", "main", "main", app, true), false},
      {call("plugin:window|close ", "main", "main", app, true), false},
      {call("plugin:Window|close", "main", "main", app, true), false},
      // the window pattern is a glob: anything after "win-" matches, unlike the app-window test
      {call("plugin:window|close", "win-", "win-", app, true), true},
      {call("plugin:window|close", "win-x", "win-x", app, true), true},
      {call("plugin:window|close", "main2", "main2", app, true), false},
      {call("plugin:window|close", "Main", "Main", app, true), false},
      {call("plugin:window|close", "tool", "tool", app, true), false},
      // the program's own commands: every local page, whatever its window
      {call("vault_status", "main", "main", app, true), true},
      {call("vault_status", "tool", "tool", app, true), true},
      {call("no_such_command", "main", "main", app, true), true},  // the dispatcher answers "not found"
      {call("vault_status", "main", "main", "workspace-media://localhost", true), true},
      // web tabs and other remote pages, even inside "main"
      {call("vault_status", "main", "web-t1", site, false), false},
      {call("no_such_command", "main", "web-t1", site, false), false},
      {call("plugin:event|listen", "main", "web-t1", site, false), false},
      {call("vault_status", "main", "main", site, false), false},  // a remote frame inside the app page
      // an application page that a site frames in a tab, or navigates the tab to, is still remote
      {call("vault_status", "main", "web-t1", app, true), false},
      {call("plugin:fs|read_text_file", "main", "web-t1", app, true), false},
      {call("plugin:event|listen", "win-2", "web-7", "workspace-media://localhost", true), false},
      // the shell's mark and our own reading of the origin must agree
      {call("vault_status", "main", "web-t1", site, true), false},
      {call("vault_status", "main", "main", app, false), false},
      {call("plugin:window|close", "main", "main", site, true), false},
  };
  for (const Case& c : cases) {
    // The result holds the refusal text; an empty one means the call is allowed, hence the
    // negation below.
    auto refusal = acl.check(c.call);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.call.command << " in " << c.call.window_label << " from "
                                               << c.call.origin;
    // Guards the dereference, since allowed calls have no text. The message must repeat the
    // command exactly as sent, including the trailing space in one of the rows.
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + c.call.command + " not allowed by ACL");
    }
  }
}

} // namespace
} // namespace lunso::acl
