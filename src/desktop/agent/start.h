#pragma once
// "agent_start": one turn of an agent tool in the open workspace. It refuses to start while the
// tool would load agent configuration from the workspace or the folders above it up to the
// repository root, until the user has answered that question ("folder-config:"), then builds the
// provider's launch line with this program's MCP bridge for the calling window, starts the tool
// through the spawner in the workspace and registers it as a run.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/agent/runs.h"
#include "desktop/agent/start_options.h"
#include "desktop/agent/tools.h"
#include "shell/app_handle.h"

namespace lunso::vault {
class VaultState;
}
namespace lunso::mcp {
struct Relay;
}

namespace lunso::agent {

// The paths, relative to a folder, from which the provider's tool would load configuration.
std::span<const std::string_view> folder_config_entries(std::string_view provider);

// The entries that exist (links followed) in the project folders of `workspace`: bare for the
// workspace itself, else the full path.
std::vector<std::string> folder_config_found(std::string_view provider, const std::string& workspace,
                                             const std::optional<std::string>& home);

// "folder-config:" followed by {"found":[...],"path":canonical}, compact.
std::string folder_config_rejection(const std::vector<std::string>& found, const std::string& canonical);

struct StartServices {
  shell::AppHandle& app;
  std::shared_ptr<Agents> agents;
  std::shared_ptr<vault::VaultState> vault;
  std::shared_ptr<mcp::Relay> relay;
};

// The whole start, blocking (the agent PATH wait, version probes, the spawner): the run id, or
// the first failure's text. A failure leaves no run behind and draws no id.
std::expected<std::uint64_t, std::string> start_agent(const StartServices& services, const std::string& label,
                                                      const StartOptions& opts, const ToolContext& ctx = process_tools());

} // namespace lunso::agent
