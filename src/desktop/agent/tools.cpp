/*
 * Finds the agent tools and Node on the agent's search path and prepares the commands that run
 * them. The finders try the path's folders in order, and some then fall back to the home folder or
 * the folder of the real `node` binary. Commands are built by `agent_command`, which replaces PATH
 * in a copy of this process's environment. Environment lookups, the search path and status queries
 * go through the `ToolContext`, and `launch` is handed on to its `agent_path`. Only the version
 * probes run a tool; the other lookups just inspect files.
 */
#include "desktop/agent/tools.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

extern char** environ;

namespace lunso::agent {
namespace {

using base::join_path;

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> split_colons(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t at = text.find(':');
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto value = base::parse_decimal_u64(text);
  if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

// A relative answer would be looked up again from the workspace, where the tool starts.
std::string absolute(const std::string& path) {
  if (base::is_absolute_path(path)) return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  return join_path(buf, path);
}

// The order of the candidates decides, since the first regular file wins.
std::optional<std::string> first_file(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (base::is_regular_file(candidate)) return absolute(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> on_path(std::string_view tool, bool launch, const ToolContext& ctx) {
  std::vector<std::string> candidates;
  for (const auto& dir : path_dirs(launch, ctx)) candidates.push_back(join_path(dir, tool));
  return first_file(candidates);
}

// A query without an answer is `Unknown`, not `No`. When there is one, its text is judged whatever
// the exit status was.
Verdict probe_node(const std::string& node, bool launch, const ToolContext& ctx) {
  base::ChildSpec cmd = agent_command(node, launch, ctx);
  cmd.argv.push_back("--version");
  auto answer = ctx.run_status(std::move(cmd));
  if (!answer) return Verdict::Unknown;
  return node_runs_dsh(answer->second);
}

} // namespace

const ToolContext& process_tools() {
  static const ToolContext context;
  return context;
}

std::optional<std::string> agent_home(const ToolContext& ctx) {
  if (auto profile = ctx.env("USERPROFILE")) return profile;
  return ctx.env("HOME");
}

std::vector<std::string> path_dirs(bool launch, const ToolContext& ctx) { return split_colons(ctx.agent_path(launch)); }

std::optional<std::string> find_claude(bool launch, const ToolContext& ctx) {
  if (auto found = on_path("claude", launch, ctx)) return found;
  auto home = agent_home(ctx);
  if (!home) return std::nullopt;
  return first_file({join_path(*home, ".local/bin/claude"), join_path(*home, ".claude/local/claude")});
}

std::optional<std::string> find_node(bool launch, const ToolContext& ctx) { return on_path("node", launch, ctx); }

// Resolving links first matters: if /usr/bin/node points to /opt/node/bin/node, the tool is looked
// for in /opt/node/bin, which need not be on the search path.
std::optional<std::string> beside_real_node(std::string_view tool, const std::optional<std::string>& node) {
  if (!node) return std::nullopt;
  auto real = base::canonicalize(*node);
  if (!real) return std::nullopt;
  auto parent = base::parent_path(*real);
  if (!parent) return std::nullopt;
  return first_file({join_path(*parent, tool)});
}

std::optional<FoundCodex> find_codex(bool launch, const ToolContext& ctx) {
  if (auto found = on_path("codex", launch, ctx)) return FoundCodex{*found, std::nullopt};
  if (auto found = beside_real_node("codex", find_node(launch, ctx))) return FoundCodex{*found, std::nullopt};
  return std::nullopt;
}

std::optional<std::string> find_opencode(bool launch, const ToolContext& ctx) {
  if (auto found = on_path("opencode", launch, ctx)) return found;
  return beside_real_node("opencode", find_node(launch, ctx));
}

// Goes from a bin folder to its sibling module folder: /opt/node/bin gives
// /opt/node/lib/node_modules. A folder without a parent is used as the base itself.
std::string npm_global_modules(std::string_view folder) {
  std::string base = base::parent_path(folder).value_or(std::string(folder));
  return join_path(join_path(base, "lib"), "node_modules");
}

std::vector<std::string> npm_module_dirs(const std::vector<std::string>& dirs, std::string_view tool,
                                         const std::optional<std::string>& node,
                                         const std::optional<std::string>& default_dir) {
  // The order is a ranking, because `find_dsh_entry` takes the first match: folders holding the
  // tool, then the default, then the one belonging to `node`, then those reached through links.
  // Duplicates are not removed.
  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    if (base::is_regular_file(join_path(dir, tool))) out.push_back(npm_global_modules(dir));
  }
  if (default_dir) out.push_back(*default_dir);
  if (node) {
    if (auto parent = base::parent_path(*node)) out.push_back(npm_global_modules(*parent));
  }
  for (const auto& dir : dirs) {
    auto real = base::canonicalize(join_path(dir, tool));
    if (!real) continue;
    // Climbs from the tool's real file to the nearest enclosing `node_modules`, so
    // /a/lib/node_modules/x/bin.js yields /a/lib/node_modules. This covers installations whose
    // layout the bin-folder rule does not match.
    for (std::optional<std::string> at = *real; at; at = base::parent_path(*at)) {
      if (base::file_name(*at) == "node_modules") {
        out.push_back(*at);
        break;
      }
    }
  }
  return out;
}

// The threshold is 24.9: "v24.9.0" is `Yes`, "24.8.1" is `No` and "25.0.0" is `Yes` by its major
// number alone. Text without a dot, or with a part that is not a number, is `Unknown`.
Verdict node_runs_dsh(std::string_view text) {
  std::string_view version = strip_leading_v(base::trim(text));
  std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return Verdict::Unknown;
  std::string_view rest = version.substr(dot + 1);
  auto major = parse_u32(version.substr(0, dot));
  auto minor = parse_u32(rest.substr(0, rest.find('.')));
  if (!major || !minor) return Verdict::Unknown;
  return (*major > 24 || (*major == 24 && *minor >= 9)) ? Verdict::Yes : Verdict::No;
}

std::optional<std::string> dsh_node(bool launch, const ToolContext& ctx) {
  std::optional<std::string> general = find_node(launch, ctx);
  std::optional<std::string> beside;
  for (const auto& dir : path_dirs(launch, ctx)) {
    // Only the first folder that holds `dsh` is considered, whether or not it has a `node` beside
    // it.
    if (!base::is_regular_file(join_path(dir, "dsh"))) continue;
    if (base::is_regular_file(join_path(dir, "node"))) beside = absolute(join_path(dir, "node"));
    break;
  }
  if (!beside) return general;
  if (!general) return beside;
  if (base::same_components(*beside, *general)) return general;
  // The neighbouring node gives way only when it is certainly too old and the general one
  // certainly is not; an `Unknown` on either side keeps the neighbour. The probes start processes,
  // so the cheaper checks above come first, and the second probe runs only after a `No`.
  if (probe_node(*beside, launch, ctx) == Verdict::No && probe_node(*general, launch, ctx) == Verdict::Yes) return general;
  return beside;
}

std::optional<std::string> find_dsh_entry(const std::optional<std::string>& node, bool launch, const ToolContext& ctx) {
  std::vector<std::string> candidates;
  for (const auto& m : npm_module_dirs(path_dirs(launch, ctx), "dsh", node, std::nullopt))
    candidates.push_back(join_path(m, "@deepseek-ai/dsh/lib/bin.js"));
  return first_file(candidates);
}

std::optional<FoundDsh> find_dsh(const ToolContext& ctx) {
  auto node = dsh_node(true, ctx);
  if (!node) return std::nullopt;
  // The chosen node is passed on so that its own global module folder is searched too.
  auto entry = find_dsh_entry(node, true, ctx);
  if (!entry) return std::nullopt;
  return FoundDsh{*node, *entry};
}

std::optional<std::string> dsh_home(const ToolContext& ctx) {
  if (auto dir = ctx.env("DSH_HOME")) return dir;
  auto home = agent_home(ctx);
  if (!home) return std::nullopt;
  return join_path(*home, ".dsh");
}

std::string with_own_node(const std::string& program, const std::string& path_text,
                          const std::vector<std::string>& node_bins) {
  auto own = base::parent_path(program);
  if (!own || !base::is_regular_file(join_path(*own, "node"))) return path_text;
  auto same = [&](const std::string& other) { return base::same_components(other, *own); };
  auto pieces = split_colons(path_text);
  // The program's folder goes in front when PATH lacks it or when it is one of `node_bins`. With a
  // `node` in /opt/n/bin, a program there and PATH "/usr/bin", the result is
  // "/opt/n/bin:/usr/bin". A folder already listed that is not in `node_bins` keeps its place.
  bool first = std::none_of(pieces.begin(), pieces.end(), same) || std::any_of(node_bins.begin(), node_bins.end(), same);
  // A folder name containing a colon cannot be written in PATH, where it would be read as two
  // entries.
  if (!first || own->find(':') != std::string::npos) return path_text;
  return *own + ":" + path_text;
}

base::ChildSpec agent_command(const std::string& program, bool launch, const ToolContext& ctx) {
  base::ChildSpec cmd;
  cmd.program = program;
  cmd.argv = {program};
  std::string path = with_own_node(program, ctx.agent_path(launch), ctx.node_version_bins());
  std::vector<std::string> env;
  // Inherited PATH entries are left out so that the one added below is the only one; with two,
  // which of them counts would depend on the reader.
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("PATH=")) env.emplace_back(*entry);
  }
  env.push_back("PATH=" + path);
  cmd.env = std::move(env);
  return cmd;
}

std::expected<base::ChildSpec, std::string> codex_command(const std::vector<std::string>& args, bool launch,
                                                          const ToolContext& ctx) {
  auto found = find_codex(launch, ctx);
  if (!found) return std::unexpected(std::string("codex-not-found"));
  base::ChildSpec cmd = agent_command(found->path, launch, ctx);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  if (found->package) {
    cmd.env->push_back("CODEX_MANAGED_PACKAGE_ROOT=" + *found->package);
    cmd.env->push_back("CODEX_MANAGED_BY_NPM=1");
  }
  return cmd;
}

std::optional<std::uint32_t> opencode_major(const std::string& path, bool launch, const ToolContext& ctx) {
  base::ChildSpec cmd = agent_command(path, launch, ctx);
  cmd.argv.push_back("--version");
  auto answer = ctx.run_status(std::move(cmd));
  if (!answer) return std::nullopt;
  // Takes the first word that starts with a number after any leading "v", so "opencode v1.2.3"
  // gives 1. Words that do not parse are passed over.
  for (std::string_view word : base::split_white_space(answer->second)) {
    word = strip_leading_v(word);
    if (auto major = parse_u32(word.substr(0, word.find('.')))) return major;
  }
  return std::nullopt;
}

std::optional<base::Json> read_json(const std::string& path, std::uint64_t max_bytes) {
  auto bytes = base::read_small_file(path, max_bytes);
  // A file that cannot be read and one that is not valid UTF-8 both give an empty result, so
  // callers cannot tell the cases apart.
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return base::parse_or_none(*bytes);
}

void log_found(const ToolContext& ctx) {
  static std::mutex last_mutex;
  static std::string last;  // `log_found::LAST`
  auto text = [](const std::optional<std::string>& path) { return path ? base::lossy_utf8(*path) : std::string("-"); };
  auto node = find_node(false, ctx);
  auto claude = find_claude(false, ctx);
  auto codex = find_codex(false, ctx);
  auto opencode = find_opencode(false, ctx);
  // The general node is used here instead of `dsh_node`, which keeps this logging free of version
  // probes.
  auto dsh = find_dsh_entry(node, false, ctx);
  std::string line = "[agent-path] found claude=" + text(claude) +
                     " codex=" + text(codex ? std::optional<std::string>(codex->path) : std::nullopt) +
                     " node=" + text(node) + " opencode=" + text(opencode) + " dsh=" + text(dsh);
  // The searches are done before the lock is taken; it covers only the comparison, the log call
  // and the update, so concurrent callers with the same findings write the line once.
  std::lock_guard lock(last_mutex);
  if (line == last) return;
  base::log::info(line);
  last = std::move(line);
}

} // namespace lunso::agent
