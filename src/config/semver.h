#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunso::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part without its "-"; empty when there is none
  std::string build;  // build metadata without its "+"; empty when there is none

  friend constexpr bool operator==(const SemVer&, const SemVer&) = default;
};

namespace detail {

// A plain loop rather than string_view::find, which some sanitizer builds cannot evaluate at
// compile time.
constexpr std::size_t find_char(std::string_view s, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric field: digits only, no leading zero unless it is "0", fits 64 bits.
constexpr std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; in a pre-release part a purely
// numeric identifier may not have a leading zero.
constexpr bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = find_char(s, '.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      if (!is_digit(c)) all_digits = false;
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

} // namespace detail

// The longest version taken, and the longest pre-release or build part in it: far above real
// versions, and short enough for what a version becomes (a package's file name, a log line).
inline constexpr std::size_t kMaxVersionBytes = 128;
inline constexpr std::size_t kMaxVersionPartBytes = 64;

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" within the bounds above; nothing for anything else.
constexpr std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.size() > kMaxVersionBytes) return std::nullopt;
  std::string_view core = text;
  std::string_view build;
  std::string_view pre;
  bool has_build = false;
  bool has_pre = false;
  if (const auto plus = detail::find_char(core, '+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = detail::find_char(core, '-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  if (pre.size() > kMaxVersionPartBytes || build.size() > kMaxVersionPartBytes) return std::nullopt;
  if (has_build && !detail::valid_identifiers(build, false)) return std::nullopt;
  if (has_pre && !detail::valid_identifiers(pre, true)) return std::nullopt;

  const auto dot1 = detail::find_char(core, '.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = detail::find_char(core, '.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = detail::parse_number(core.substr(0, dot1));
  const auto minor = detail::parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = detail::parse_number(core.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;

  SemVer v;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  v.pre = std::string(pre);
  v.build = std::string(build);
  return v;
}

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
std::string to_string(const SemVer& v);

// Precedence: the numbers in order, then a version with a pre-release below the same version
// without one, pre-release identifiers compared one by one (numeric ones as numbers and below
// alphanumeric ones, a shorter list below a longer one it starts). Build metadata is ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

} // namespace lunso::config
