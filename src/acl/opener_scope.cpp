/*
 * Decides whether an address may be opened, using the url patterns of one plug-in scope. The
 * constructor copies the string patterns out of the JSON entries, and check compares them with the
 * address once its scheme is in lower case. An address passes when no deny pattern and at least
 * one allow pattern matches, so an empty allow list refuses everything.
 */
#include "acl/opener_scope.h"

#include "acl/glob.h"

namespace lunso::acl {

std::string url_not_allowed_text(std::string_view url) {
  std::string out = "Not allowed to open url ";
  out += url;
  return out;
}

namespace {

void collect(const std::vector<Json>& entries, std::vector<std::string>& out) {
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
}

// The scheme is case-insensitive ("HTTPS://x" is an https address); the rest is compared
// as written.
std::string lower_scheme(std::string_view url) {
  std::string out(url);
  const auto colon = out.find(':');
  if (colon == std::string::npos) return out;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = out[i];
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '+' || c == '-' || c == '.';
    // The url is copied afresh because out may already be partly changed: in "Ab/c:d" the "A" is
    // lowered before the "/" shows that no scheme stands here.
    if (!scheme_char) return std::string(url);  // no scheme in front of this colon
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

} // namespace

OpenerScope::OpenerScope(const PluginScope& scope) {
  collect(scope.allow, m_allow);
  collect(scope.deny, m_deny);
}

std::expected<void, std::string> OpenerScope::check(std::string_view url) const {
  // Patterns are not lowered, so their scheme has to be written in lower case to match.
  const std::string subject = lower_scheme(url);
  for (const std::string& deny : m_deny) {
    if (glob_match(deny, subject)) return std::unexpected(url_not_allowed_text(url));
  }
  for (const std::string& allow : m_allow) {
    if (glob_match(allow, subject)) return {};
  }
  return std::unexpected(url_not_allowed_text(url));
}

} // namespace lunso::acl
