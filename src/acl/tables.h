#pragma once
// The access tables of the interface's windows: the shell's permission catalogue, the one
// grant of the app windows, and the tables the grant resolves to. Built once, before the
// shell exists, and never changed.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"

namespace lunso::acl {

using Json = shell::Json;

// One permission of a plug-in namespace.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::vector<Json> scope_allowed;  // {"path": pattern} for "fs", {"url": pattern} for "opener"
  std::vector<Json> scope_denied;
  std::vector<std::string> platforms;  // empty: every platform
};

// A named group of permissions; members without a namespace belong to the set's own.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct Manifest {
  std::string name;  // the namespace: "core", "core:window", "fs", ...
  std::optional<std::vector<std::string>> default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

// The shell's catalogue: one manifest per plug-in namespace (18).
const std::vector<Manifest>& permission_catalogue();

// Which pages an entry admits: local pages, or remote ones whose address matches.
struct OriginRule {
  bool local = true;
  std::string remote_pattern;
};

struct GrantEntry {
  OriginRule origin;
  std::vector<std::string> windows;   // label patterns ("*" matches any text)
  std::vector<std::string> webviews;  // label patterns
  std::optional<std::uint32_t> scope;
};

// A grant: which pages in which windows get which permissions ("core:window:allow-close",
// "fs:default", "sql:allow-execute").
struct Grant {
  OriginRule origin;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

// The grant of the app windows "main" and "win-*".
const Grant& window_grant();

struct PluginScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct AccessTables {
  // Plug-in call name ("plugin:fs|read_file") to the entries that grant or deny it.
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<std::uint32_t, PluginScope> command_scopes;
  std::map<std::string, PluginScope, std::less<>> plugin_scopes;  // by plug-in name ("fs", "opener")
  bool own_permission = false;  // the program declares permissions for its own commands
};

// "plugin:" + plug-in + "|" + command; core namespaces drop "core:".
std::string plugin_call_name(std::string_view name_space, std::string_view command);

// Resolves a grant against a catalogue for one platform ("linux"). Fails on a permission
// or set the catalogue does not hold.
std::expected<AccessTables, std::string> resolve_grant(const std::vector<Manifest>& catalogue, const Grant& grant,
                                                       std::string_view platform);

// The tables of this program: `window_grant` resolved against `permission_catalogue`.
std::expected<AccessTables, std::string> build_access_tables();

// The plug-in command that answers the shell's own version (granted with "core:app:default").
inline constexpr std::string_view kShellVersionCommand = "plugin:app|shell_version";

} // namespace lunso::acl
