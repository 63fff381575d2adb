#pragma once
// The stdio bridge: the same executable started with "--mcp" by an agent tool carries its
// JSON-RPC lines between standard input and output and the running application's endpoint,
// and answers every request itself when the application is not running.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunso::mcp {

struct Relay;

inline constexpr std::string_view kNotRunning =
    "Lunso is not running. Open the Lunso app on this computer and try again.";
// The answer to a request line longer than the endpoint takes (kLineMax), which the bridge
// neither holds nor passes on.
inline constexpr std::string_view kTooLong = "This request is longer than 64 MiB, more than Lunso takes.";

// The first line the bridge sends: the token, then "" (no panel), " panel" (an empty label)
// or " panel <label>", then "\n".
std::string handshake_line(std::string_view token, const std::optional<std::string>& panel);

// The whole bridge mode. 0 at every ordinary end, 1 when the connection cannot be split into
// its two directions. The pump may end the process itself, with status 0. While the endpoint
// cannot be reached (nothing listens, or it closes the connection before answering anything)
// each request gets the offline answer, and the next one tries to reach it again.
int run_bridge(const std::optional<std::string>& endpoint_path, const std::optional<std::string>& panel);

// How to start the bridge for one window.
struct BridgeLaunch {
  std::string command;
  std::vector<std::string> args;  // "--mcp", the endpoint file, "--panel", the label
};

// "not started" before the endpoint file is written; the system's text when the executable's
// path cannot be read.
std::expected<BridgeLaunch, std::string> bridge_launch(Relay& relay, std::string_view window_label);

} // namespace lunso::mcp
