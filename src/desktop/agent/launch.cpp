#include "desktop/agent/launch.h"

#include <fcntl.h>

#include <algorithm>
#include <map>

#include "base/file_stamp.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_cursor.h"
#include "base/log.h"
#include "base/net.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/app_config.h"
#include "desktop/agent/password.h"

namespace lunso::agent {
namespace {

using base::Json;

constexpr std::string_view kOwnPrefix = "mcp__claude_ai_Lunso";

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool session_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

bool model_name(std::string_view text) {
  if (text.empty() || text.size() > 80 || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alnum(static_cast<unsigned char>(c)) || std::string_view("._-[]:").find(c) != std::string_view::npos;
  });
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// Object members in ascending byte order of their names.
std::vector<std::pair<std::string, const Json*>> by_name(const Json& object) {
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

std::string tool_prefix(std::string_view name) {
  std::string out = "mcp__";
  for (char32_t c : base::decode_utf8(name)) {
    out.push_back(is_ascii_alnum(c) || c == '_' || c == '-' ? static_cast<char>(c) : '_');
  }
  return out;
}

Json lossy_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(base::lossy_utf8(text));
  return list;
}

std::string claude_mcp_config(const mcp::BridgeLaunch& bridge) {
  Json server = Json::object();
  server["args"] = lossy_list(bridge.args);
  server["command"] = base::lossy_utf8(bridge.command);
  server["type"] = "stdio";
  Json servers = Json::object();
  servers["lunso"] = std::move(server);
  Json config = Json::object();
  config["mcpServers"] = std::move(servers);
  return base::dump_json(config);
}

std::string opencode_config(const mcp::BridgeLaunch& bridge) {
  std::vector<std::string> command{bridge.command};
  command.insert(command.end(), bridge.args.begin(), bridge.args.end());
  Json server = Json::object();
  server["command"] = lossy_list(command);
  server["enabled"] = true;
  server["type"] = "local";
  Json mcp = Json::object();
  mcp["lunso"] = std::move(server);
  Json permission = Json::object();
  permission["bash"] = "ask";
  permission["edit"] = "ask";
  Json config = Json::object();
  config["mcp"] = std::move(mcp);
  config["permission"] = std::move(permission);
  return base::dump_json(config);
}

std::expected<LaunchLine, std::string> claude_line(const LaunchInput& in, const ToolContext& ctx) {
  if (auto error = check_claude_options(in.opts)) return std::unexpected(std::move(*error));
  auto found = find_claude(true, ctx);
  if (!found) return std::unexpected(std::string("claude-not-found"));
  std::string config = claude_mcp_config(in.bridge);
  std::string disallowed;
  for (const auto& prefix : other_lunso_servers(agent_home(ctx), in.workspace)) {
    if (!disallowed.empty()) disallowed += ",";
    disallowed += prefix;
  }
  const StartOptions& o = in.opts;
  base::ChildSpec cmd = agent_command(*found, true, ctx);
  cmd.argv.insert(cmd.argv.end(),
                   {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                    "--include-partial-messages", "--permission-prompts", "host", "--permission-prompt-tool", "stdio",
                    "--permission-mode", o.permissionMode, "--mcp-config", config, "--allowedTools", "mcp__lunso",
                    "--append-system-prompt", o.systemPrompt});
  if (o.resume) {
    cmd.argv.insert(cmd.argv.end(), {"--resume", *o.resume});
    if (o.resumeAt) cmd.argv.insert(cmd.argv.end(), {"--resume-session-at", *o.resumeAt});
  }
  if (o.model && *o.model != "default") cmd.argv.insert(cmd.argv.end(), {"--model", *o.model});
  if (o.effort) cmd.argv.insert(cmd.argv.end(), {"--effort", *o.effort});
  if (in.ignore) cmd.argv.insert(cmd.argv.end(), {"--setting-sources", "user"});
  cmd.argv.insert(cmd.argv.end(), {"--disallowedTools", disallowed});
  // A value the user set, even an empty one, is theirs.
  if (!base::env_value(*cmd.env, "MCP_TIMEOUT")) cmd.env->push_back("MCP_TIMEOUT=8000");
  return LaunchLine{std::move(cmd), std::nullopt};
}

std::expected<LaunchLine, std::string> codex_line(const LaunchInput& in, const ToolContext& ctx) {
  std::vector<std::string> args{"app-server",
                                "-c",
                                "mcp_servers.lunso.command=" + base::dump_json(Json(base::lossy_utf8(in.bridge.command))),
                                "-c",
                                "mcp_servers.lunso.args=" + base::dump_json(lossy_list(in.bridge.args))};
  if (in.ignore) {
    auto untrusted = codex_untrusted(in.canonical);
    args.insert(args.end(), untrusted.begin(), untrusted.end());
  }
  auto cmd = codex_command(args, true, ctx);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  return LaunchLine{std::move(*cmd), std::nullopt};
}

std::expected<LaunchLine, std::string> opencode_line(const LaunchInput& in, const ToolContext& ctx) {
  auto found = find_opencode(true, ctx);
  if (!found) return std::unexpected(std::string("opencode-not-found"));
  auto major = opencode_major(*found, true, ctx);
  base::ChildSpec cmd = agent_command(*found, true, ctx);
  cmd.argv.push_back("acp");
  set_env(cmd, "OPENCODE_CONFIG_CONTENT", opencode_config(in.bridge));
  if (in.ignore) ignore_opencode_folder_config(cmd);
  if (major && *major >= 2) return LaunchLine{std::move(cmd), ExtraServer{in.workspace, in.ignore}};

  // An older tool serves its own sessions: on a port that was free a moment ago (the tool binds
  // it itself), guarded by a password that only its environment carries.
  std::uint16_t port = 0;
  {
    auto listener = base::listen_loopback(0);
    if (!listener) return std::unexpected(base::os_error_text(listener.error()));
    port = listener->port;
  }
  std::string password = random_password();
  cmd.argv.insert(cmd.argv.end(), {"--hostname", "127.0.0.1", "--port", std::to_string(port)});
  set_env(cmd, "OPENCODE_SERVER_PASSWORD", password);
  return LaunchLine{std::move(cmd), OwnServer{std::move(password), port}};
}

std::expected<LaunchLine, std::string> deepseek_line(const ToolContext& ctx) {
  auto found = find_dsh(ctx);
  if (!found) return std::unexpected(std::string("dsh-not-found"));
  base::ChildSpec cmd = agent_command(found->node, true, ctx);
  cmd.argv.insert(cmd.argv.end(), {found->entry, "--profile", "acp"});
  return LaunchLine{std::move(cmd), std::nullopt};
}

} // namespace

std::expected<LaunchLine, std::string> launch_line(const LaunchInput& input, const ToolContext& ctx) {
  if (input.provider == "claude") return claude_line(input, ctx);
  if (input.provider == "codex") return codex_line(input, ctx);
  if (input.provider == "opencode") return opencode_line(input, ctx);
  if (input.provider == "deepseek") return deepseek_line(ctx);
  return std::unexpected(std::string("bad provider"));
}

std::optional<std::string> check_claude_options(const StartOptions& opts) {
  if (!one_of(opts.permissionMode, {"acceptEdits", "manual", "auto"})) return "bad permission mode";
  if (opts.resume && !session_id(*opts.resume)) return "bad session id";
  if (opts.resumeAt && (!opts.resume || !session_id(*opts.resumeAt))) return "bad resume point";
  if (opts.model && !model_name(*opts.model)) return "bad model";
  if (opts.effort && !one_of(*opts.effort, {"low", "medium", "high", "xhigh", "max"})) return "bad effort";
  return std::nullopt;
}

std::vector<std::string> project_dirs(const std::string& folder, const std::optional<std::string>& home) {
  std::vector<std::string> chain;
  bool in_repository = false;
  for (std::optional<std::string> at = folder; at; at = base::parent_path(*at)) {
    chain.push_back(*at);
    if (base::path_exists(base::join_path(*at, ".git"))) {
      in_repository = true;
      break;
    }
  }
  if (!in_repository) chain.resize(1);
  if (home) std::erase_if(chain, [&](const std::string& dir) { return base::same_components(dir, *home); });
  return chain;
}

std::string project_key(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> codex_untrusted(const std::string& folder) {
  std::string items;
  for (const auto& dir : project_dirs(folder, std::nullopt)) {
    if (!items.empty()) items += ",";
    items += base::dump_json(Json(base::lossy_utf8(dir))) + "={trust_level=\"untrusted\"}";
  }
  return {"-c", "projects={" + items + "}"};
}

void ignore_opencode_folder_config(base::ChildSpec& command) {
  set_env(command, "OPENCODE_DISABLE_PROJECT_CONFIG", "1");
  set_env(command, "OPENCODE_CONFIG_PROJECT_DISABLE", "1");
}

std::string site_host() {
  std::string_view address = config::site_address();
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find_first_of(":/"));
  return base::to_lower(address);
}

namespace {

// What the server maps of one file may hold together, names of the project entries included:
// far above any real configuration (a few kilobytes). A map past it is left out as unusable, and
// its text is not kept while the rest of the file is read.
constexpr std::size_t kMaxServerText = 1 << 20;

// The values under "mcpServers" of one of the tool's JSON files: the top-level one, then (with
// `project`) those of the entries under "projects" whose key is the project's, in ascending byte
// order of the keys. Nothing when the file is not JSON.
std::optional<std::vector<Json>> server_maps(int fd, const std::string& path, const std::optional<std::string>& project) {
  // The user's file holds the histories of every project and grows to megabytes: only the
  // server maps are taken out of it, the rest is checked and passed over as it is read. A
  // member given twice counts with its last value.
  base::JsonCursor cursor(fd);
  std::string top;  // empty when there is none: no JSON text is empty
  std::map<std::string, std::optional<std::string>> projects;  // ascending byte order of the keys
  std::size_t project_bytes = 0;                                // what `projects` holds
  auto held = [](const std::string& name, const std::optional<std::string>& servers) {
    return name.size() + (servers ? servers->size() : 0);
  };
  auto room = [&] { return kMaxServerText - std::min(kMaxServerText, top.size() + project_bytes); };
  bool too_long = false;
  // The text of the value that comes next, when it fits the room left.
  auto take = [&](std::size_t extra) -> std::optional<std::string> {
    std::string raw;
    const std::size_t fits = room();
    if (!cursor.skip(&raw, fits < extra ? 0 : fits - extra)) return std::nullopt;
    if (cursor.cut()) {
      too_long = true;
      return std::nullopt;
    }
    return raw;
  };
  std::string key;
  std::string name;
  std::string inner;
  if (cursor.peek() == base::JsonCursor::Kind::Object && cursor.enter_object()) {
    while (cursor.next_member(key)) {
      if (key == "mcpServers") {
        top.clear();
        top = take(0).value_or(std::string());
      } else if (key == "projects" && project) {
        projects.clear();
        project_bytes = 0;
        if (cursor.peek() != base::JsonCursor::Kind::Object) {
          cursor.skip();
          continue;
        }
        cursor.enter_object();
        while (cursor.next_member(name)) {
          if (cursor.cut() || project_key(name) != *project) {
            cursor.skip();
            continue;
          }
          if (auto earlier = projects.find(name); earlier != projects.end()) {
            project_bytes -= held(earlier->first, earlier->second);
            projects.erase(earlier);
          }
          std::optional<std::string> servers;
          if (cursor.peek() == base::JsonCursor::Kind::Object && cursor.enter_object()) {
            while (cursor.next_member(inner)) {
              if (inner != "mcpServers") {
                cursor.skip();
              } else {
                servers.reset();
                servers = take(name.size());
              }
            }
          } else {
            cursor.skip();
          }
          if (name.size() <= room()) {
            project_bytes += held(name, servers);
            projects.emplace(name, std::move(servers));
          } else {
            too_long = true;
          }
        }
      } else {
        cursor.skip();
      }
    }
  }
  if (!cursor.finish()) return std::nullopt;
  if (too_long) {
    base::log::warn("[agent] server maps of " + base::lossy_utf8(path) + " longer than " +
                    std::to_string(kMaxServerText >> 20) + " MiB: left out");
  }

  // The few values taken are read whole: their text is JSON, checked above.
  std::vector<Json> maps;
  auto parse = [&](std::string_view raw) {
    if (auto value = base::parse_or_none(raw)) maps.push_back(std::move(*value));
  };
  if (!top.empty()) parse(top);
  for (const auto& [_, servers] : projects) {
    if (servers) parse(*servers);
  }
  return maps;
}

// The tool prefixes of this product's servers in the server maps, in the maps' order and each
// map's by name; the same prefix may come more than once.
std::vector<std::string> own_prefixes(const std::vector<Json>& maps, std::string_view host) {
  std::vector<std::string> prefixes;
  for (const Json& servers : maps) {
    if (!servers.is_object()) continue;
    for (const auto& [name, config] : by_name(servers)) {
      if (name == "lunso") continue;
      const bool own = base::to_lower(name).find("lunso") != std::string::npos ||
                       (!host.empty() && base::to_lower(base::dump_json(*config)).find(host) != std::string::npos);
      if (own) prefixes.push_back(tool_prefix(name));
    }
  }
  return prefixes;
}

// own_prefixes of the file's server maps; nothing when the file cannot be read or is not JSON.
// Each agent start asks again, and the user's file is large: what a file gave is kept until it
// changes.
std::optional<std::vector<std::string>> file_prefixes(const std::string& path, const std::optional<std::string>& project,
                                                      std::string_view host) {
  static base::FileResults<std::optional<std::vector<std::string>>> kept(16);
  auto file = base::open_regular(AT_FDCWD, path);
  if (!file) return std::nullopt;
  std::string key = path;
  key += '\0';
  key += project ? "project " + *project : std::string("-");
  key += '\0';
  key += host;
  return kept.get(key, file->get(), [&](int fd) -> std::optional<std::vector<std::string>> {
    auto maps = server_maps(fd, path, project);
    if (!maps) return std::nullopt;
    return own_prefixes(*maps, host);
  });
}

} // namespace

std::vector<std::string> other_lunso_servers(const std::optional<std::string>& home, const std::string& workspace,
                                             std::string_view host) {
  std::vector<std::string> list{std::string(kOwnPrefix)};
  auto add = [&](const std::optional<std::vector<std::string>>& prefixes) {
    if (!prefixes) return;
    for (const std::string& prefix : *prefixes) {
      if (std::find(list.begin(), list.end(), prefix) == list.end()) list.push_back(prefix);
    }
  };
  if (home) add(file_prefixes(base::join_path(*home, ".claude.json"), project_key(base::lossy_utf8(workspace)), host));
  add(file_prefixes(base::join_path(workspace, ".mcp.json"), std::nullopt, host));
  return list;
}

} // namespace lunso::agent
