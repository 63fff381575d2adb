#pragma once
// Small wildcard matchers for the access tables and the plug-in scopes.
#include <string>
#include <string_view>
#include <vector>

namespace lunso::acl {

// "*" matches any text, "/" included; every other byte matches itself. Used for window
// labels ("win-*") and addresses ("https://*").
bool glob_match(std::string_view pattern, std::string_view text);

// A path pattern: "*" matches within one component (never "/"), "**" matches any text,
// "/" included, so "dir/**" is everything below "dir" at any depth. Literal parts never
// hold wildcards, so a folder whose name contains "*" is matched as written.
class PathGlob {
 public:
  PathGlob() = default;

  // Appends literal text (no wildcard inside it counts).
  PathGlob& literal(std::string_view text);
  // Appends pattern text in which "*" and "**" are wildcards.
  PathGlob& pattern(std::string_view text);

  bool matches(std::string_view path) const;

  // Whether some path that begins with `prefix` matches: "/a/*/secret" matches a path that
  // begins with "/a/c/", "/a/**.key" one that begins with any "/a/...".
  bool matches_some_path_from(std::string_view prefix) const;

 private:
  bool match(std::string_view text, bool open_end) const;

  enum class Kind { Literal, Star, DoubleStar };
  struct Token {
    Kind kind;
    std::string text;
  };
  std::vector<Token> m_tokens;
};

} // namespace lunso::acl
