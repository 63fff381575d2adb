#pragma once
// The opener plug-in's address scope: which addresses the interface may hand to the
// desktop's default handler.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "acl/tables.h"

namespace lunso::acl {

// "Not allowed to open url {}{}": the address, then an empty second part (the interface's
// calls name no program to open it with).
std::string url_not_allowed_text(std::string_view url);

class OpenerScope {
 public:
  // `scope` holds {"url": pattern} entries; other entries are ignored.
  explicit OpenerScope(const PluginScope& scope);

  std::expected<void, std::string> check(std::string_view url) const;
  bool is_allowed(std::string_view url) const { return check(url).has_value(); }

 private:
  std::vector<std::string> m_allow;
  std::vector<std::string> m_deny;
};

} // namespace lunso::acl
