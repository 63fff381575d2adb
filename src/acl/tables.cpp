/*
 * Holds the permission catalogue and the grant of the app windows as data, and flattens the grant
 * into lookup tables. Resolver takes each granted name, finds its manifest, follows sets down to
 * single permissions and adds their commands and scope entries to the tables. Commands end up
 * under call names such as "plugin:fs|read_file", scope entries under the plug-in's name. The
 * catalogue and the grant are built on first use and then shared by reference, while each resolve
 * produces fresh tables. The first name that cannot be resolved ends the work with an error, so a
 * caller gets full tables or none.
 */
#include "acl/tables.h"

#include <initializer_list>

namespace lunso::acl {
namespace {

// Needed for identifiers only: "is_permission_granted" gives "allow-is-permission-granted", while
// the command itself keeps its underscores, because the call name is built from it.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// "allow-<command>" allowing that one command.
Permission allow(std::string_view command) {
  Permission p;
  p.identifier = "allow-" + dashed(command);
  p.commands_allowed.emplace_back(command);
  return p;
}

// For a permission that covers several commands or whose name does not follow from one command.
// The identifier is used as given, so it must already have its dashes.
Permission allow_many(std::string identifier, std::initializer_list<std::string_view> commands) {
  Permission p;
  p.identifier = std::move(identifier);
  for (auto c : commands) p.commands_allowed.emplace_back(c);
  return p;
}

// Such a permission grants no command. It only widens or narrows the paths of its plug-in, so it
// has an effect together with permissions that allow commands.
Permission path_scope(std::string identifier, std::initializer_list<std::string_view> allow_paths,
                      std::initializer_list<std::string_view> deny_paths = {},
                      std::initializer_list<std::string_view> platforms = {}) {
  Permission p;
  p.identifier = std::move(identifier);
  for (auto a : allow_paths) p.scope_allowed.push_back(Json{{"path", std::string(a)}});
  for (auto d : deny_paths) p.scope_denied.push_back(Json{{"path", std::string(d)}});
  for (auto pl : platforms) p.platforms.emplace_back(pl);
  return p;
}

// A namespace whose default set is one "allow-" permission per listed command.
Manifest with_default_commands(std::string name, std::initializer_list<std::string_view> defaults,
                               std::initializer_list<std::string_view> others = {}) {
  Manifest m;
  m.name = std::move(name);
  // The set exists from here on even if no command is listed; without a value, resolving
  // "<name>:default" is an error.
  m.default_set.emplace();
  for (auto c : defaults) {
    m.permissions.push_back(allow(c));
    // The identifier is read back from the stored permission, so the set cannot name something the
    // manifest lacks.
    m.default_set->push_back(m.permissions.back().identifier);
  }
  // These can be granted by name but do not come with "<name>:default".
  for (auto c : others) m.permissions.push_back(allow(c));
  return m;
}

// Leaves default_set without a value, so "dialog:default" fails to resolve and each command has to
// be granted by name.
Manifest without_default(std::string name, std::initializer_list<std::string_view> commands) {
  Manifest m;
  m.name = std::move(name);
  for (auto c : commands) m.permissions.push_back(allow(c));
  return m;
}

std::vector<Manifest> make_catalogue() {
  std::vector<Manifest> c;

  Manifest core;
  core.name = "core";
  // The members carry their namespace, so they resolve in other manifests. Each one named here
  // needs a manifest with a default set further down, or "core:default" fails as a whole.
  core.default_set = std::vector<std::string>{
      "core:path:default",  "core:event:default",     "core:window:default",
      "core:webview:default", "core:app:default",     "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default",
  };
  c.push_back(std::move(core));

  c.push_back(with_default_commands("core:app",
                                    {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                     "supports_multiple_windows", "version", "shell_version"}));
  c.push_back(with_default_commands("core:event", {"emit", "emit_to", "listen", "unlisten"}));
  c.push_back(with_default_commands("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  c.push_back(with_default_commands(
      "core:menu", {"append",        "create_default",  "get",
                    "insert",        "is_checked",      "is_enabled",
                    "items",         "new",             "popup",
                    "prepend",       "remove",          "remove_at",
                    "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
                    "set_enabled",   "set_icon",        "set_text",
                    "text"}));
  c.push_back(with_default_commands("core:path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                                                  "resolve", "resolve_directory", "resolve_external_bin"}));
  c.push_back(with_default_commands("core:resources", {"close"}));
  c.push_back(with_default_commands(
      "core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
                    "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
                    "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
                    "show_menu"}));
  c.push_back(with_default_commands(
      "core:webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
      {"print", "set_webview_zoom"}));
  c.push_back(with_default_commands(
      "core:window",
      {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
       "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
       "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
       "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
       "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
      {"close", "minimize", "set_focus", "set_min_size", "start_dragging", "toggle_maximize", "unminimize",
       "set_size", "set_position", "show", "hide", "set_fullscreen", "create", "destroy"}));

  c.push_back(without_default("dialog", {"message", "open", "save"}));

  Manifest own;
  own.name = "lunso-shell";  // the program's own plug-in has no commands
  c.push_back(std::move(own));

  Manifest fs;
  fs.name = "fs";
  for (auto cmd : {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                   "write_text_file", "read_dir", "read_file", "read_text_file", "exists", "size"}) {
    fs.permissions.push_back(allow(cmd));
  }
  // One identifier has to allow both commands here, which the single-command helper cannot do. The
  // second command also gets a permission of its own on the next line, because a set below names
  // it.
  fs.permissions.push_back(allow_many("allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}));
  fs.permissions.push_back(allow("read_text_file_lines_next"));
  fs.permissions.push_back(allow_many("allow-write-file", {"write_file", "open", "write"}));
  fs.permissions.push_back(allow_many("read-all", {"read_dir", "read_file", "read", "open", "read_text_file",
                                                   "read_text_file_lines", "read_text_file_lines_next", "seek", "stat",
                                                   "lstat", "fstat", "exists", "watch", "unwatch"}));
  fs.permissions.push_back(
      path_scope("scope-app-index", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  fs.permissions.push_back(path_scope("scope-app-recursive",
                                      {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                                       "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}));
  // The web engine's own stores inside the data folder.
  fs.permissions.push_back(path_scope("deny-webview-data-linux", {},
                                      {"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",
                                       "$APPLOCALDATA/hsts-storage.sqlite", "$APPLOCALDATA/serviceworkers/**",
                                       "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
                                       "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",
                                       "$APPLOCALDATA/storage/**"},
                                      {"linux"}));
  fs.permissions.push_back(
      path_scope("deny-webview-data-windows", {}, {"$APPLOCALDATA/WebViewData/**"}, {"windows"}));
  // Members without a colon are looked up in "fs" itself. They must match identifiers pushed above
  // exactly; a misspelt one is found only when a grant that uses the set is resolved.
  fs.sets = {
      {"create-app-specific-dirs", {"allow-mkdir", "scope-app-index"}},
      {"read-app-specific-dirs-recursive",
       {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
        "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"}},
      {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
      {"write-all",
       {"allow-mkdir", "allow-create", "allow-copy-file", "allow-remove", "allow-rename", "allow-truncate",
        "allow-ftruncate", "allow-write", "allow-write-file", "allow-write-text-file"}},
  };
  // All three members are sets, so "fs:default" goes through two levels: the default set, then for
  // example "deny-default", then the permission "deny-webview-data-linux".
  fs.default_set = std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                            "deny-default"};
  c.push_back(std::move(fs));

  c.push_back(without_default("log", {"log"}));

  c.push_back(with_default_commands(
      "notification",
      {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
       "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
       "register_listener", "remove_active", "remove_listener", "request_permission", "show"}));

  Manifest opener = with_default_commands("opener", {"open_url", "reveal_item_in_dir"}, {"open_path"});
  Permission urls;
  urls.identifier = "allow-default-urls";
  for (auto u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.scope_allowed.push_back(Json{{"url", u}});
  opener.permissions.push_back(std::move(urls));
  // The default has to include the addresses as well as the commands. With "open_url" alone the
  // opener's allow list would stay empty, and OpenerScope would refuse every address.
  opener.default_set->push_back("allow-default-urls");
  c.push_back(std::move(opener));

  c.push_back(with_default_commands("sql", {"close", "load", "select"}, {"execute"}));

  c.push_back(without_default("updater", {"check", "download", "install", "download_and_install"}));
  return c;
}

// Compares whole names, so "core" does not find "core:app". The result points into the catalogue
// and is valid as long as that vector is neither changed nor destroyed.
const Manifest* find_manifest(const std::vector<Manifest>& catalogue, std::string_view name) {
  for (const Manifest& m : catalogue) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// "core:window" becomes "window"; "fs" and the bare "core" come back unchanged. The result is a
// view into the argument.
std::string_view plugin_of(std::string_view name_space) {
  constexpr std::string_view kCore = "core:";
  if (name_space.starts_with(kCore)) name_space.remove_prefix(kCore.size());
  return name_space;
}

// Collects the tables for one grant. It keeps references to the catalogue and the grant and a view
// of the platform name, so all three must outlive it. After an error the tables may be half filled
// and must be dropped.
class Resolver {
 public:
  Resolver(const std::vector<Manifest>& catalogue, const Grant& grant, std::string_view platform)
      : m_catalogue(catalogue), m_grant(grant), m_platform(platform) {}

  std::expected<void, std::string> add(std::string_view qualified, int depth = 0) {
    // Splits at the last colon because namespaces can hold one themselves:
    // "core:window:allow-close" is "allow-close" in "core:window". Splitting at the first would
    // look for "window:allow-close" in "core".
    const auto colon = qualified.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("permission without a namespace: " + std::string(qualified));
    return add_in(qualified.substr(0, colon), qualified.substr(colon + 1), depth);
  }

  // Empties the resolver, so call it once, after the last add.
  AccessTables take() { return std::move(m_tables); }

 private:
  std::expected<void, std::string> add_in(std::string_view name_space, std::string_view id, int depth) {
    // Sets only nest a few levels; a cycle in the catalogue must not recurse for ever.
    if (depth > 16) return std::unexpected("permission sets nested too deep at " + std::string(id));
    const Manifest* m = find_manifest(m_catalogue, name_space);
    if (m == nullptr) return std::unexpected("unknown permission namespace: " + std::string(name_space));
    // "default" is tested before permissions and sets, so neither may use it as an identifier: it
    // would never be reached.
    if (id == "default") {
      if (!m->default_set) return std::unexpected(std::string(name_space) + " has no default set");
      return add_members(*m, *m->default_set, depth);
    }
    // Permissions are searched before sets; if both held the same identifier, the permission would
    // win.
    for (const Permission& p : m->permissions) {
      if (p.identifier == id) {
        contribute(*m, p);
        return {};
      }
    }
    for (const PermissionSet& s : m->sets) {
      if (s.identifier == id) return add_members(*m, s.members, depth);
    }
    return std::unexpected("unknown permission: " + std::string(name_space) + ":" + std::string(id));
  }

  std::expected<void, std::string> add_members(const Manifest& m, const std::vector<std::string>& members, int depth) {
    for (const std::string& member : members) {
      // A member with a colon names its own namespace and is split again by add; one without stays
      // in the current manifest. Both ways raise the depth, so a cycle through several namespaces
      // also ends.
      auto done = member.find(':') == std::string::npos ? add_in(m.name, member, depth + 1) : add(member, depth + 1);
      if (!done) return done;
    }
    return {};
  }

  void contribute(const Manifest& m, const Permission& p) {
    if (!p.platforms.empty()) {
      bool here = false;
      for (const std::string& pl : p.platforms) here = here || pl == m_platform;
      // A permission for another platform is skipped without an error. That lets "deny-default"
      // name the Linux and the Windows permission together: on "linux" the Windows one adds
      // nothing.
      if (!here) return;
    }
    // Every command of this permission gets a copy of the same entry, with the grant's pages and
    // windows. No scope number is set, as scopes are kept per plug-in below.
    const GrantEntry entry{m_grant.origin, m_grant.windows, m_grant.webviews, std::nullopt};
    // Entries are appended, not merged. A command reached by two routes, such as "select" through
    // "sql:default" and "sql:allow-select", has two equal entries.
    for (const std::string& c : p.commands_allowed) m_tables.allowed[plugin_call_name(m.name, c)].push_back(entry);
    for (const std::string& c : p.commands_denied) m_tables.denied[plugin_call_name(m.name, c)].push_back(entry);
    // The test keeps plug-ins without scope entries out of the map, since operator[] would create
    // an empty one. Entries from several permissions add up and hold for the plug-in as a whole,
    // not for the command that came with them.
    if (!p.scope_allowed.empty() || !p.scope_denied.empty()) {
      PluginScope& scope = m_tables.plugin_scopes[std::string(plugin_of(m.name))];
      scope.allow.insert(scope.allow.end(), p.scope_allowed.begin(), p.scope_allowed.end());
      scope.deny.insert(scope.deny.end(), p.scope_denied.begin(), p.scope_denied.end());
    }
  }

  const std::vector<Manifest>& m_catalogue;
  const Grant& m_grant;
  std::string_view m_platform;
  AccessTables m_tables;
};

} // namespace

const std::vector<Manifest>& permission_catalogue() {
  // A function-local static is built once, on the first call, even if several threads arrive
  // together. Callers may keep the reference.
  static const std::vector<Manifest> catalogue = make_catalogue();
  return catalogue;
}

const Grant& window_grant() {
  // The values follow the field order of Grant: origin, windows, webviews, permissions. Local
  // pages are admitted, and the webview list is empty. The single "core:" names are commands
  // outside their default sets; one listed in neither way, such as the window's "set_size", gets
  // no entry. "fs:read-all" and "fs:write-all" add commands but no paths: those come from
  // "fs:default".
  static const Grant grant{
      OriginRule{true, {}},
      {"main", "win-*"},
      {},
      {
          "core:default",
          "core:window:allow-close",
          "core:window:allow-minimize",
          "core:window:allow-set-focus",
          "core:window:allow-set-min-size",
          "core:window:allow-start-dragging",
          "core:window:allow-toggle-maximize",
          "core:window:allow-unminimize",
          "core:webview:allow-print",
          "core:webview:allow-set-webview-zoom",
          "fs:default",
          "fs:read-all",
          "fs:write-all",
          "sql:default",
          "sql:allow-execute",
          "sql:allow-select",
          "opener:default",
          "notification:default",
      },
  };
  return grant;
}

// Drops "core:" but not the rest: "core:window" and "close" give "plugin:window|close". The tables
// are keyed by this text, so lookups must spell it the same way.
std::string plugin_call_name(std::string_view name_space, std::string_view command) {
  std::string out = "plugin:";
  out += plugin_of(name_space);
  out += "|";
  out += command;
  return out;
}

std::expected<AccessTables, std::string> resolve_grant(const std::vector<Manifest>& catalogue, const Grant& grant,
                                                       std::string_view platform) {
  Resolver resolver(catalogue, grant, platform);
  for (const std::string& permission : grant.permissions) {
    auto done = resolver.add(permission);
    // The remaining permissions are not tried, and what was collected so far goes away with the
    // resolver.
    if (!done) return std::unexpected(std::move(done.error()));
  }
  AccessTables tables = resolver.take();
  tables.own_permission = false;
  return tables;
}

std::expected<AccessTables, std::string> build_access_tables() {
  // The platform is fixed here, so permissions meant for "windows" alone never reach these tables.
  return resolve_grant(permission_catalogue(), window_grant(), "linux");
}

} // namespace lunso::acl
