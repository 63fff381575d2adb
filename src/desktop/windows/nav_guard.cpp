// The navigation guard's rules. Addresses arrive in the web engine's normal written form, so
// they are split as written: nothing is decoded or otherwise normalized again, and every
// comparison sees the engine's own text.
#include "desktop/windows/nav_guard.h"

#include <atomic>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "desktop/windows/app_windows.h"

namespace lunso::nav_guard {

namespace {

// The parts of an address, as written.
struct Parts {
  std::string scheme;                // lower case
  std::optional<std::string> host;   // none without an authority; IPv6 hosts keep their brackets
  // Also none when nothing follows the colon, so "host:" reads like "host".
  std::optional<std::uint16_t> port; // as written
  std::string path;                  // before the query and the fragment
};

bool is_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Cuts an address from the left: scheme up to the first colon, then fragment and query off the
// end, then authority and path. None means unreadable, which main_window_nav turns into a block.
std::optional<Parts> split(std::string_view url) {
  // C strings stop at a NUL: an address holding one is nothing the engine would load as it reads.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon))) return std::nullopt;
  Parts parts;
  parts.scheme = base::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Both cuts come before the authority is searched, so a "/", "@" or ":" in a query or fragment
  // cannot be taken for part of the host, path or port.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  // Without "//" everything after the scheme is the path: "about:blank" has the path "blank", and
  // a blob address has its inner address there.
  if (!rest.starts_with("//")) {
    parts.path = std::string(rest);
    return parts;
  }
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  // User information ends at the last "@", so "a@b@c" has the host "c" and the text before it
  // never counts as the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // The colons inside an IPv6 host are no port separators, so the port is looked for only after
  // the bracket: "[::1]:80" gives the host "[::1]" and port 80.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits: "80x" stops early and is refused. So is 70000, which fits the
    // unsigned value but not a port.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(value);
  }
  parts.host = std::string(host);
  return parts;
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Origin> origin_of(const Parts& parts) {
  if (!parts.host || parts.host->empty()) return std::nullopt;
  Origin origin;
  origin.scheme = parts.scheme;
  // Only the listed web schemes ignore the case of the host; under the application's own scheme
  // "LOCALHOST" differs from "localhost".
  origin.host = is_web_scheme(parts.scheme) ? base::ascii_lower(*parts.host) : *parts.host;
  origin.port = parts.port ? parts.port : default_port(parts.scheme);
  return origin;
}

const Origin& own_origin() {
  static const Origin origin{std::string(kOwnScheme), std::string(kOwnHost), std::nullopt};
  return origin;
}

// Compares the port as written, without a default, so an address lacking one never matches. The
// query is not part of the path and may be anything; the scheme is checked by the caller.
bool is_relay_page(const Parts& parts, std::optional<std::uint16_t> relay_port) {
  return relay_port && parts.host == kRelayHost && parts.port == relay_port && parts.path == kRelayPath;
}

// Lies outside the range of a port, so it cannot be confused with one that was set.
constexpr int kPortUnset = -1;
std::atomic<int> g_relay_port{kPortUnset};

} // namespace

std::optional<Origin> origin_of(std::string_view url) {
  auto parts = split(url);
  if (!parts) return std::nullopt;
  return origin_of(*parts);
}

Verdict main_window_nav(std::string_view url, std::optional<std::uint16_t> relay_port) {
  auto parts = split(url);
  if (!parts) return Verdict::Block;
  if (auto origin = origin_of(*parts); origin && *origin == own_origin()) return Verdict::Allow;

  const std::string& scheme = parts->scheme;
  auto verdict = [](bool allow) { return allow ? Verdict::Allow : Verdict::Block; };
  if (scheme == "http") return verdict(is_relay_page(*parts, relay_port));
  if (scheme == "blob") {
    // The text after "blob:" is split as an address of its own. An inner part without scheme or
    // host has no origin and is blocked.
    auto inner = origin_of(parts->path);
    return verdict(inner && *inner == own_origin());
  }
  // The whole address is compared, not the path, so "about:blank#x" is blocked.
  if (scheme == "about") return verdict(url == "about:blank" || url == "about:srcdoc");
  // The prefix ends in "/embed/", so a longer host name that merely begins with the player's host
  // does not match.
  if (scheme == "https") return verdict(url.starts_with(kEmbedPrefix));
  return Verdict::Block;
}

std::string blocked_record(std::string_view url) {
  std::string named;
  if (auto parts = split(url)) named = parts->host && !parts->host->empty() ? *parts->host : parts->scheme;
  return std::string(kBlockedRecord) + base::lossy_utf8(named);
}

// The label is tested first, so other web views pass without their address being split, even one
// that could not be read.
bool nav_guard(std::string_view label, std::string_view url) {
  if (!app_windows::is_app_label(label)) return true;
  if (main_window_nav(url, embed_relay_port()) == Verdict::Allow) return true;
  base::log::warn(blocked_record(url));
  return false;
}

bool set_embed_relay_port(std::uint16_t port) {
  if (port == 0) return false;
  int expected = kPortUnset;
  // The exchange succeeds only while the value is still unset, so of several calls one wins, and
  // repeating the same port also gives false. Relaxed order is enough because the number stands
  // alone and announces no other data.
  return g_relay_port.compare_exchange_strong(expected, port, std::memory_order_relaxed);
}

std::optional<std::uint16_t> embed_relay_port() {
  int port = g_relay_port.load(std::memory_order_relaxed);
  if (port <= 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

} // namespace lunso::nav_guard
