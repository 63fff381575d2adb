/*
 * Writes versions as text and ranks two of them, walking their pre-release parts one identifier at
 * a time. Build metadata is written but not ranked, so two versions can be equal here and still
 * differ under ==.
 */
#include "config/semver.h"

namespace lunso::config {

std::string to_string(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!detail::is_digit(c)) return false;
  }
  return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  // Comparing lengths first puts 2 below 10, which plain text order would not, and avoids
  // converting numbers too long for 64 bits.
  if (na && nb) {
    // No leading zeros in a valid pre-release, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

} // namespace

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // True orders above false, so the empty part wins: 1.0.0 ranks above 1.0.0-rc.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  std::string_view pa = a.pre;
  std::string_view pb = b.pre;
  for (;;) {
    const auto da = detail::find_char(pa, '.');
    const auto db = detail::find_char(pb, '.');
    if (auto c = compare_identifier(pa.substr(0, da), pb.substr(0, db)); c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      // Everything so far was equal, so the side with identifiers left is higher: "rc" against
      // "rc.1" compares false with true and gives less.
      return (da != std::string_view::npos) <=> (db != std::string_view::npos);
    }
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

} // namespace lunso::config
