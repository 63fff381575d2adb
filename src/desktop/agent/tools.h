#pragma once
// Finding the agent tools (`claude`, `codex`, `opencode`, `node` and DeepSeek's `dsh` entry run by
// `node`) on the agent PATH, in the folders beside the real `node` and in npm's module folders, and
// building the command every found tool runs with. Nothing is cached: every call looks again.
//
// A launch flag goes to every read of the agent PATH: true waits up to 20 seconds after the start
// for the login shell's answer (a tool is about to start), false up to 3 seconds (a status probe).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "base/json.h"
#include "desktop/agent/spawner.h"
#include "desktop/agent/unix_path.h"

namespace lunso::agent {

// How long and how much the client of opencode servers waits for and takes from one. Each wait
// is one deadline for the whole of it, however many reads, probes and attempts it takes, so a
// server that answers a byte at a time holds nothing for long. Tests shorten them.
struct OpenCodeLimits {
  // One request: connect, write, head and body.
  std::chrono::milliseconds request{30000};
  // The most a reply may hold; replies are small JSON documents.
  std::size_t reply_bytes = 16 * 1024 * 1024;
  // An extra server's start: up to `serve_attempts` probes, `serve_pause` apart, all within the
  // pauses' sum, each given up past `serve_probe`: a fresh server may leave the first request
  // that reaches it unanswered, and the next one is answered.
  int serve_attempts = 100;
  std::chrono::milliseconds serve_pause{200};
  std::chrono::milliseconds serve_probe{2000};
  // A run's own server that does not listen yet is given up past this many whole seconds.
  std::chrono::seconds port_wait{19};
};

// What the finders read of the world; the defaults are this process's.
struct ToolContext {
  std::function<std::string(bool launch)> agent_path = os::unix_path::agent_path;
  std::function<std::vector<std::string>()> node_version_bins = os::unix_path::node_version_bins;
  os::unix_path::EnvLookup env = os::unix_path::process_env;
  std::function<StatusAnswer(base::ChildSpec)> run_status = [](base::ChildSpec cmd) {
    return agent::run_status(std::move(cmd));
  };
  OpenCodeLimits opencode;
};
const ToolContext& process_tools();

// "USERPROFILE" when set, else "HOME".
std::optional<std::string> agent_home(const ToolContext& ctx = process_tools());

// The agent PATH split at every ":", empty pieces kept.
std::vector<std::string> path_dirs(bool launch, const ToolContext& ctx = process_tools());

// Found paths are absolute (a relative one is joined to the current folder: the tool starts in
// the workspace, where a file of the same relative name would run instead); links stay links.
std::optional<std::string> find_claude(bool launch, const ToolContext& ctx = process_tools());
std::optional<std::string> find_node(bool launch, const ToolContext& ctx = process_tools());
std::optional<std::string> find_opencode(bool launch, const ToolContext& ctx = process_tools());

struct FoundCodex {
  std::string path;
  std::optional<std::string> package;  // only the npm builds of other systems carry one
};
std::optional<FoundCodex> find_codex(bool launch, const ToolContext& ctx = process_tools());

// `tool` in the folder of the file that `node` leads to.
std::optional<std::string> beside_real_node(std::string_view tool, const std::optional<std::string>& node);

// npm's global module folder for a "bin" folder: its parent's "lib/node_modules".
std::string npm_global_modules(std::string_view folder);
// The module folders where an npm-installed `tool` may live; duplicates kept.
std::vector<std::string> npm_module_dirs(const std::vector<std::string>& dirs, std::string_view tool,
                                         const std::optional<std::string>& node,
                                         const std::optional<std::string>& default_dir);

enum class Verdict { Yes, No, Unknown };
// Whether a `node --version` text names 24.9 or newer, which `dsh` needs.
Verdict node_runs_dsh(std::string_view text);

// The `node` for `dsh`: the one beside the first `dsh` on the PATH unless it is too old and the
// general `node` is new enough.
std::optional<std::string> dsh_node(bool launch, const ToolContext& ctx = process_tools());
std::optional<std::string> find_dsh_entry(const std::optional<std::string>& node, bool launch,
                                          const ToolContext& ctx = process_tools());

struct FoundDsh {
  std::string node;
  std::string entry;
};
std::optional<FoundDsh> find_dsh(const ToolContext& ctx = process_tools());

// "DSH_HOME" as it is, else {home}/.dsh.
std::optional<std::string> dsh_home(const ToolContext& ctx = process_tools());

// The command for a found program: its PATH is the agent PATH with the program's own folder
// first when that folder holds a `node`; the rest of the environment is this process's.
base::ChildSpec agent_command(const std::string& program, bool launch, const ToolContext& ctx = process_tools());
std::string with_own_node(const std::string& program, const std::string& path_text,
                          const std::vector<std::string>& node_bins);

// The found `codex` with `args`, or "codex-not-found".
std::expected<base::ChildSpec, std::string> codex_command(const std::vector<std::string>& args, bool launch,
                                                          const ToolContext& ctx = process_tools());

// The major version `opencode --version` prints, or nothing.
std::optional<std::uint32_t> opencode_major(const std::string& path, bool launch,
                                            const ToolContext& ctx = process_tools());

// One JSON value read from a UTF-8 file of at most `max_bytes`, or nothing for any failure.
std::optional<base::Json> read_json(const std::string& path, std::uint64_t max_bytes);

// Records "[agent-path] found claude=... codex=... node=... opencode=... dsh=..." when it differs
// from the last such record.
void log_found(const ToolContext& ctx = process_tools());

} // namespace lunso::agent
