#pragma once
// The launch line of each provider: which tool runs, every argument in order, what is added to
// its environment, how this program's MCP bridge is wired in as the server "lunso", which other
// servers of this product "claude" may not use, which folders "codex" is told not to trust, and
// how an "opencode" run gets the server a later fork talks to.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "desktop/agent/runs.h"
#include "desktop/agent/start_options.h"
#include "desktop/agent/tools.h"
#include "desktop/mcp/stdio_bridge.h"

namespace lunso::agent {

struct LaunchInput {
  std::string provider;  // "claude", "codex", "opencode" or "deepseek"
  StartOptions opts;
  std::string workspace;  // the child's working folder
  std::string canonical;  // the workspace with every link resolved
  bool ignore = false;    // start without the configuration found in the workspace's folders
  mcp::BridgeLaunch bridge;
};

struct LaunchLine {
  base::ChildSpec command;
  std::optional<OpenCodeFork> fork;
};

// The command and fork access for the provider, or the first error ("bad permission mode" ...,
// "claude-not-found", the system's text when no loopback port is free, ...). Waits for the
// agent PATH as a launch does.
std::expected<LaunchLine, std::string> launch_line(const LaunchInput& input, const ToolContext& ctx = process_tools());

// The options "claude" needs, checked in a fixed order: the first error text, or nothing.
std::optional<std::string> check_claude_options(const StartOptions& opts);

// The folder and its parents up to the first one holding ".git" (the folder alone outside any
// repository), without the home folder when one is given.
std::vector<std::string> project_dirs(const std::string& folder, const std::optional<std::string>& home);

// The text without its trailing "/".
std::string project_key(std::string_view text);

// "-c" and "projects={...}" marking the project folders of `folder` untrusted for "codex".
std::vector<std::string> codex_untrusted(const std::string& folder);

// Switches opencode's project configuration off.
void ignore_opencode_folder_config(base::ChildSpec& command);

// The host of the maker's site address, lowercased.
std::string site_host();

// The tool prefixes "claude" is barred from: "mcp__claude_ai_Lunso", then the servers of the
// user's ".claude.json" (top level, then the workspace's project entries) and of the workspace's
// ".mcp.json" that belong to this product, other than the bridge itself.
std::vector<std::string> other_lunso_servers(const std::optional<std::string>& home, const std::string& workspace,
                                             std::string_view host = site_host());

} // namespace lunso::agent
