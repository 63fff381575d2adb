#pragma once
// The shell's access check: whether a page's call may run at all. Plug-in calls run only
// when the tables grant them to the calling page; the program's own commands run for any
// local page and for no other.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acl/tables.h"
#include "shell/invoke.h"

namespace lunso::acl {

// The asset scheme's origin: our scheme "lunso", host "localhost", no port.
inline constexpr std::string_view kAssetOrigin = "lunso://localhost";
// The URI scheme the program registers for workspace media; its pages count as local.
inline constexpr std::string_view kMediaScheme = "workspace-media";

// "Command {} not allowed by ACL", with the call name as the page sent it.
std::string not_allowed_text(std::string_view call_name);

struct LocalOrigins {
  // The origin the interface's pages are served from (a development build may serve them
  // from an address of its own): scheme and host (and port, if any) must match.
  std::string asset_origin = std::string(kAssetOrigin);
  // Schemes registered by the program: any page of theirs is local.
  std::vector<std::string> schemes = {std::string(kMediaScheme)};
};

class AccessControl {
 public:
  explicit AccessControl(AccessTables tables, LocalOrigins origins = {});

  // Whether a page at this address or origin ("lunso://localhost", or a full address) is
  // one of the application's own.
  bool is_local_origin(std::string_view origin) const;

  // The refusal text for a call that may not run, or nothing. A page counts as local
  // only when the shell marked it so AND its origin is local by our own reading: either
  // alone is not trusted to let a call through.
  std::optional<std::string> check(const shell::Invoke& call) const;

  const AccessTables& tables() const { return m_tables; }

 private:
  bool entry_admits(const GrantEntry& entry, const shell::Invoke& call, bool local) const;

  AccessTables m_tables;
  LocalOrigins m_origins;
  std::string m_asset_scheme;
  std::string m_asset_authority;
};

} // namespace lunso::acl
