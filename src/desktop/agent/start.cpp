/*
 * Turns one start request into a registered run, each step returning its error before the next
 * begins. `start_agent` copies the workspace path out under the vault's lock, settles the question
 * of agent configuration in the project folders, then obtains the bridge, builds the launch line,
 * spawns the tool and registers it. The folder check works from a table of relative paths for each
 * provider, and what it finds becomes the rejection text the caller must answer.
 */
#include "desktop/agent/start.h"

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/agent/launch.h"
#include "desktop/agent/spawner.h"
#include "desktop/mcp/stdio_bridge.h"
#include "desktop/mcp/endpoint.h"
#include "desktop/vault/vault_state.h"

namespace lunso::agent {
namespace {

constexpr std::string_view kClaudeEntries[] = {".claude/settings.json", ".claude/settings.local.json", ".claude/hooks",
                                               ".mcp.json"};
constexpr std::string_view kCodexEntries[] = {".codex/config.toml", ".codex/hooks.json"};
constexpr std::string_view kOpenCodeEntries[] = {"opencode.json", "opencode.jsonc", ".opencode"};

// The lock ends with this function and the path is returned as a string, so the vault is not held
// during the slower steps that follow in `start_agent`.
std::expected<std::string, std::string> open_workspace(vault::VaultState& vault) {
  auto lock = vault.lock();
  if (!vault.config.workspace) return std::unexpected(std::string("no workspace"));
  return vault.config.resolve(*vault.config.workspace);
}

} // namespace

// An unknown provider gets an empty span, which makes `folder_config_found` return nothing and
// lets the start go on to the launch line.
std::span<const std::string_view> folder_config_entries(std::string_view provider) {
  if (provider == "claude") return kClaudeEntries;
  if (provider == "codex") return kCodexEntries;
  if (provider == "opencode") return kOpenCodeEntries;
  return {};
}

std::vector<std::string> folder_config_found(std::string_view provider, const std::string& workspace,
                                             const std::optional<std::string>& home) {
  std::vector<std::string> found;
  auto entries = folder_config_entries(provider);
  if (entries.empty()) return found;
  for (const auto& dir : project_dirs(workspace, home)) {
    const bool itself = base::same_components(dir, workspace);
    for (std::string_view entry : entries) {
      std::string path = base::join_path(dir, entry);
      if (!base::path_exists(path)) continue;
      found.push_back(itself ? std::string(entry) : base::lossy_utf8(path));
    }
  }
  return found;
}

std::string folder_config_rejection(const std::vector<std::string>& found, const std::string& canonical) {
  base::Json object = base::Json::object();
  object["found"] = found;
  // JSON text has to be valid UTF-8, which a Linux path need not be; the full paths in `found`
  // were converted the same way when they were collected.
  object["path"] = base::lossy_utf8(canonical);
  return "folder-config:" + base::dump_json(object);
}

std::expected<std::uint64_t, std::string> start_agent(const StartServices& services, const std::string& label,
                                                      const StartOptions& opts, const ToolContext& ctx) {
  auto workspace = open_workspace(*services.vault);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const std::string provider = opts.provider.value_or("claude");
  // When the path cannot be canonicalized, the workspace path itself stands in, so the comparison
  // below still has something to work with.
  const std::string canonical = base::canonicalize(*workspace).value_or(*workspace);

  bool ignore = false;
  // An answer counts only for the folder it names: one given for another path is passed over and
  // the check runs again. With a matching answer the folders are not searched, and only the choice
  // "ignore" sets the flag.
  if (opts.folderConfig && base::same_components(opts.folderConfig->path, canonical)) {
    ignore = opts.folderConfig->choice == "ignore";
  } else {
    auto found = folder_config_found(provider, *workspace, agent_home(ctx));
    if (!found.empty()) return std::unexpected(folder_config_rejection(found, canonical));
  }

  auto bridge = mcp::bridge_launch(*services.relay, label);
  if (!bridge) return std::unexpected(std::move(bridge.error()));

  auto line = launch_line(LaunchInput{provider, opts, *workspace, canonical, ignore, std::move(*bridge)}, ctx);
  if (!line) return std::unexpected(std::move(line.error()));

  base::ChildSpec& command = line->command;
  command.dir = *workspace;
  command.in = base::Stdio::Pipe;
  command.out = base::Stdio::Pipe;
  command.err = base::Stdio::Pipe;
  // Leading its own group makes the tool's pid the group id as well, which is what `kill_tree_of`
  // signals. It has to be set before the command is moved into `spawn`.
  command.new_group = true;
  auto child = linux_spawner::spawn(std::move(command));
  if (!child) return std::unexpected(std::move(child.error()));
  return register_run(services.app, services.agents, label, std::move(*child), std::move(line->fork));
}

} // namespace lunso::agent
