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

  // The folder that every path the pattern matches is or lies in: the literal start before
  // the first wildcard, cut back to its last "/" ("/a/b/**" gives "/a/b", "/a/b*" gives "/a");
  // the whole text when there is no wildcard.
  std::string fixed_folder() const;

 private:
  enum class Kind { Literal, Star, DoubleStar };
  struct Token {
    Kind kind;
    std::string text;
  };
  std::vector<Token> m_tokens;
};

} // namespace lunso::acl
