/*
 * Checks the permission catalogue and the access tables resolved from it, with exact names and
 * counts. The tests of the real grant share one table built on first use, while the resolution
 * test brings a small catalogue of its own. A permission added to or taken from the grant is
 * expected to break the counts here, which must then be changed together with it.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "acl/tables.h"

namespace lunso::acl {
namespace {

// The table is built once and is const, so no test can change it for the next. If building fails,
// value() throws and the static stays unset, so the next test that calls this tries again.
const AccessTables& tables() {
  static const AccessTables t = build_access_tables().value();
  return t;
}

TEST(AccessTables, CatalogueHoldsTheEighteenNamespaces) {
  std::set<std::string> names;
  // The result of insert() catches a name listed twice, which the comparison of the two sets below
  // would hide.
  for (const Manifest& m : permission_catalogue()) EXPECT_TRUE(names.insert(m.name).second) << m.name;
  const std::set<std::string> expected = {
      "core",       "core:app",  "core:event", "core:image",       "core:menu", "core:path",
      "core:resources", "core:tray", "core:webview", "core:window", "dialog",    "lunso-shell",
      "fs",         "log",       "notification", "opener",        "sql",       "updater"};
  EXPECT_EQ(names, expected);
  for (const Manifest& m : permission_catalogue()) {
    // This namespace is in the catalogue but has nothing to grant: no default set, no permissions
    // and no sets.
    if (m.name != "lunso-shell") continue;
    EXPECT_FALSE(m.default_set.has_value());
    EXPECT_TRUE(m.permissions.empty());
    EXPECT_TRUE(m.sets.empty());
  }
}

TEST(AccessTables, GrantResolvesTo153PluginCommands) {
  const auto& allowed = tables().allowed;
  EXPECT_EQ(allowed.size(), 153u);
  std::map<std::string, int> per_plugin;
  for (const auto& [name, entries] : allowed) {
    // Must hold before the name is cut, since the next line skips the 7 characters of "plugin:"
    // unseen. For "plugin:window|close" the bar is at 13, so 13 - 7 = 6 characters give "window".
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    per_plugin[name.substr(7, name.find('|') - 7)] += 1;
  }
  const std::map<std::string, int> expected = {{"app", 8},   {"event", 4},  {"image", 5},   {"path", 9},
                                               {"resources", 1}, {"webview", 6}, {"sql", 4},  {"opener", 2},
                                               {"menu", 22}, {"tray", 16},  {"window", 35}, {"fs", 24},
                                               {"notification", 17}};
  // The counts add up to the 153 above. "dialog", "log" and "updater" are in the catalogue but
  // absent here, because no command of theirs is granted.
  EXPECT_EQ(per_plugin, expected);
  EXPECT_TRUE(tables().denied.empty());
  EXPECT_TRUE(tables().command_scopes.empty());
  EXPECT_FALSE(tables().own_permission);
}

TEST(AccessTables, CommandsGrantedTwiceCarryOneEntryPerPermission) {
  std::map<std::string, std::size_t> multiple;
  for (const auto& [name, entries] : tables().allowed) {
    // Several permissions can allow the same command, and their entries are kept side by side
    // instead of being merged. With nine commands at 2 and one at 3, the 153 commands carry 143 +
    // 18 + 3 = 164 entries.
    if (entries.size() > 1) multiple[name] = entries.size();
  }
  const std::map<std::string, std::size_t> expected = {
      {"plugin:fs|exists", 2},         {"plugin:fs|mkdir", 2},
      {"plugin:fs|open", 2},           {"plugin:fs|read_dir", 2},
      {"plugin:fs|read_file", 2},      {"plugin:fs|read_text_file", 2},
      {"plugin:fs|read_text_file_lines", 2}, {"plugin:fs|read_text_file_lines_next", 3},
      {"plugin:fs|write", 2},          {"plugin:sql|select", 2}};
  EXPECT_EQ(multiple, expected);
  for (const auto& [name, entries] : tables().allowed) {
    for (const GrantEntry& e : entries) {
      EXPECT_TRUE(e.origin.local) << name;
      // The windows are stored as patterns, so "win-*" is kept as written and not expanded to
      // window labels.
      EXPECT_EQ(e.windows, (std::vector<std::string>{"main", "win-*"})) << name;
      EXPECT_TRUE(e.webviews.empty()) << name;
      EXPECT_FALSE(e.scope.has_value()) << name;
    }
  }
}

TEST(AccessTables, GrantedAndRefusedCommands) {
  const auto& allowed = tables().allowed;
  const std::string_view granted[] = {"plugin:window|close", "plugin:fs|read_text_file", "plugin:sql|execute",
                           "plugin:event|listen", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                           "plugin:webview|set_webview_zoom", "plugin:resources|close", "plugin:notification|notify",
                           kShellVersionCommand};
  for (std::string_view name : granted) {
    EXPECT_TRUE(allowed.contains(name)) << name;
  }
  // Some of these belong to plugins that have other commands granted, which shows that a grant
  // goes by command and not by plugin. "vault_status" has no plugin prefix, and this table holds
  // plugin commands only.
  for (const char* name : {"plugin:window|set_size", "plugin:window|show", "plugin:window|hide",
                           "plugin:window|set_fullscreen", "plugin:fs|size", "plugin:opener|open_path",
                           "plugin:updater|check", "plugin:dialog|message", "plugin:dialog|open", "plugin:log|log",
                           "plugin:core|default", "vault_status"}) {
    EXPECT_FALSE(allowed.contains(name)) << name;
  }
}

// Keeps the order of the entries, so comparing the result also checks the order. An entry without
// the key makes at() throw, which fails the test.
std::vector<std::string> scope_values(const std::vector<Json>& entries, const char* key) {
  std::vector<std::string> out;
  for (const Json& e : entries) out.push_back(e.at(key).get<std::string>());
  return out;
}

TEST(AccessTables, PluginScopes) {
  const auto& scopes = tables().plugin_scopes;
  ASSERT_EQ(scopes.size(), 2u);
  const PluginScope& fs = scopes.at("fs");
  EXPECT_EQ(fs.allow.size(), 15u);
  EXPECT_EQ(fs.deny.size(), 9u);  // the other platform's deny list does not apply here
  auto deny = scope_values(fs.deny, "path");
  // The base folder is still a variable in the table. It gets its real path when an FsScope is
  // made with its BaseFolders.
  EXPECT_NE(std::find(deny.begin(), deny.end(), "$APPLOCALDATA/cookies"), deny.end());
  const PluginScope& opener = scopes.at("opener");
  EXPECT_EQ(scope_values(opener.allow, "url"), (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(AccessTables, ResolutionFollowsSetsPlatformsAndRefusesUnknownNames) {
  Manifest m;
  m.name = "demo";
  Permission linux_only;
  linux_only.identifier = "allow-a";
  linux_only.commands_allowed = {"a"};
  linux_only.platforms = {"linux"};
  Permission other;
  other.identifier = "allow-b";
  other.commands_allowed = {"b"};
  other.platforms = {"macos"};
  m.permissions = {linux_only, other};
  // "loop" contains itself, so a resolver that followed sets without keeping track would not come
  // to an end.
  m.sets = {{"both", {"allow-a", "allow-b"}}, {"loop", {"loop"}}};
  m.default_set = std::vector<std::string>{"both"};
  const std::vector<Manifest> catalogue = {m};

  Grant grant{{true, {}}, {"main"}, {}, {"demo:default"}};
  // The platform is an argument, so the result does not depend on the machine running the test.
  // "demo:default" leads to the set "both", then to "allow-a" and "allow-b", of which only the
  // first applies to "linux". The other is left out without an error.
  auto t = resolve_grant(catalogue, grant, "linux");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->allowed.contains("plugin:demo|a"));
  EXPECT_FALSE(t->allowed.contains("plugin:demo|b"));

  // In order: an unknown permission, an unknown namespace, a name without a namespace, and the set
  // that contains itself. Each replaces the whole list, so it is refused on its own account.
  for (const char* bad : {"demo:nothing", "nope:default", "nonamespace", "demo:loop"}) {
    grant.permissions = {bad};
    EXPECT_FALSE(resolve_grant(catalogue, grant, "linux").has_value()) << bad;
  }
}

TEST(AccessTables, CallNames) {
  // The "core:" part is dropped from the call name, which is why the counts above list "window"
  // and not "core:window".
  EXPECT_EQ(plugin_call_name("core:window", "close"), "plugin:window|close");
  EXPECT_EQ(plugin_call_name("fs", "read_file"), "plugin:fs|read_file");
}

} // namespace
} // namespace lunso::acl
