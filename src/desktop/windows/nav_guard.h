#pragma once
// The navigation guard of the app windows: their pages stay on the interface. A link, form or
// script that would load another address into "main" or a "win-" window is cancelled there;
// other sites belong in web tabs, which the guard leaves alone. A few addresses the interface
// loads itself are let through: its own pages, blank and inline frames, its own blob addresses,
// the embed relay's loopback video page and the video service's privacy-enhanced player.
//
// No display code: the shell plug-in that asks these rules is in
// desktop/os/linux/windows/nav_guard_plugin.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunso::nav_guard {

inline constexpr std::string_view kPluginName = "nav-guard";

// The application's own origin: the built-in asset scheme on "localhost", without a port.
inline constexpr std::string_view kOwnScheme = "lunso";
inline constexpr std::string_view kOwnHost = "localhost";

// The address prefix of the video service's privacy-enhanced embedded player. The embed relay's
// page puts the same prefix before a video id.
inline constexpr std::string_view kEmbedHost = "www.youtube-nocookie.com";
inline constexpr std::string_view kEmbedPrefix = "https://www.youtube-nocookie.com/embed/";

// The relay's page, on 127.0.0.1 and the relay's port.
inline constexpr std::string_view kRelayHost = "127.0.0.1";
inline constexpr std::string_view kRelayPath = "/youtube";

inline constexpr std::string_view kBlockedRecord = "[nav-guard] blocked a navigation to ";

// Scheme, host and port (the written one, else the scheme's default: 80 for http and ws, 443
// for https and wss, 21 for ftp).
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an address as written; none when it cannot be read or has no host.
std::optional<Origin> origin_of(std::string_view url);

enum class Verdict { Allow, Block };

// The verdict for an address about to be loaded into an app window; `relay_port` is the embed
// relay's port, none while the relay has not bound its socket.
Verdict main_window_nav(std::string_view url, std::optional<std::uint16_t> relay_port);

// The warning written for a blocked address: its host, or its scheme when it has none. Never the
// whole address, which may carry private paths or tokens.
std::string blocked_record(std::string_view url);

// The navigation hook: whether the web view labelled `label` may load `url`. Web views that are
// not app windows may load anything; a blocked address is recorded as a warning.
bool nav_guard(std::string_view label, std::string_view url);

// The embed relay's port. It is set once, by the relay when it has bound its socket; later
// calls, and a port of 0, change nothing (false). Read without a lock.
bool set_embed_relay_port(std::uint16_t port);
std::optional<std::uint16_t> embed_relay_port();

} // namespace lunso::nav_guard
