#include "acl/access_control.h"

#include "acl/glob.h"

namespace lunso::acl {

std::string not_allowed_text(std::string_view call_name) {
  std::string out = "Command ";
  out += call_name;
  out += " not allowed by ACL";
  return out;
}

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_scheme(std::string_view s) {
  if (s.empty()) return false;
  const char first = s.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Scheme (lower case) and authority (lower case; user info and port included) of an
// origin or address. Nothing when it has no scheme ("null", "").
struct Parsed {
  std::string scheme;
  std::string authority;
  bool has_authority = false;
};

std::optional<Parsed> parse(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || !is_scheme(address.substr(0, colon))) return std::nullopt;
  Parsed p;
  p.scheme = lower(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    p.authority = lower(rest.substr(0, end));
    p.has_authority = true;
  }
  return p;
}

} // namespace

AccessControl::AccessControl(AccessTables tables, LocalOrigins origins)
    : m_tables(std::move(tables)), m_origins(std::move(origins)) {
  if (auto p = parse(m_origins.asset_origin); p && p->has_authority) {
    m_asset_scheme = p->scheme;
    m_asset_authority = p->authority;
  }
}

bool AccessControl::is_local_origin(std::string_view origin) const {
  auto p = parse(origin);
  if (!p) return false;
  for (const std::string& scheme : m_origins.schemes) {
    if (p->scheme == lower(scheme)) return true;
  }
  return !m_asset_scheme.empty() && p->has_authority && p->scheme == m_asset_scheme &&
         p->authority == m_asset_authority;
}

bool AccessControl::entry_admits(const GrantEntry& entry, const shell::Invoke& call, bool local) const {
  const bool origin_ok = entry.origin.local ? local : glob_match(entry.origin.remote_pattern, call.origin);
  if (!origin_ok) return false;
  for (const std::string& pattern : entry.windows) {
    if (glob_match(pattern, call.window_label)) return true;
  }
  for (const std::string& pattern : entry.webviews) {
    if (glob_match(pattern, call.webview_label)) return true;
  }
  return false;
}

std::optional<std::string> AccessControl::check(const shell::Invoke& call) const {
  // Whatever a web tab shows is remote, also an application page that a site frames or
  // navigates the tab to: otherwise any site could drive the interface with its rights.
  const bool in_web_tab = call.webview_label.starts_with("web-");
  const bool local = call.local_origin && is_local_origin(call.origin) && !in_web_tab;
  const bool plugin = call.command.starts_with(kPluginPrefix);
  // The program's own commands: any local page, whatever its window, unless the program
  // declared permissions for them.
  if (!plugin && local && !m_tables.own_permission) return std::nullopt;

  if (auto denied = m_tables.denied.find(call.command); denied != m_tables.denied.end()) {
    for (const GrantEntry& entry : denied->second) {
      const bool origin_ok = entry.origin.local ? local : glob_match(entry.origin.remote_pattern, call.origin);
      if (origin_ok) return not_allowed_text(call.command);
    }
  }
  if (auto allowed = m_tables.allowed.find(call.command); allowed != m_tables.allowed.end()) {
    for (const GrantEntry& entry : allowed->second) {
      if (entry_admits(entry, call, local)) return std::nullopt;
    }
  }
  return not_allowed_text(call.command);
}

} // namespace lunso::acl
