/*
 * Finds out whether each of the four agent tools is installed and signed in, and lists the
 * credentials opencode stores. `provider_statuses` runs one probe thread per tool over a shared
 * ToolContext, joins them, and translates the private probe structs into ProviderStatus entries,
 * which `to_json` then serialises. The opencode count comes from its server or from its
 * credentials file, depending on the major version.
 */
#include "desktop/agent/providers.h"

#include <algorithm>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "desktop/agent/keys.h"

namespace lunso::agent {
namespace {

// Why dsh cannot be used: Node is too old for it, or Node or dsh's own entry was not found.
enum class DshMissing { OldNode, Absent };

// Far above what opencode's credentials file holds: a few keys and tokens per provider.
constexpr std::uint64_t kMaxOpenCodeAuth = 4 << 20;

struct DshProbe {
  // Empty means installed. Starting at Absent makes a probe that never ran or threw read as not
  // installed.
  std::optional<DshMissing> missing = DshMissing::Absent;
  bool key_stored = false;
  // Stays empty when no key is stored.
  std::optional<KeyCheck> check;
  std::optional<std::string> node_version;
};

// Installed, and the sign-in state when known.
struct ToolProbe {
  bool installed = false;
  // Empty with `installed` true means the tool is there but its state could not be read.
  std::optional<bool> signed_in;
};

struct OpenCodeProbe {
  bool installed = false;
  std::optional<std::uint32_t> count;
};

// Judges by the printed JSON alone; the first half of the run's answer is not looked at.
ToolProbe probe_claude(const ToolContext& ctx) {
  auto found = find_claude(false, ctx);
  if (!found) return {};
  base::ChildSpec cmd = agent_command(*found, false, ctx);
  cmd.argv.insert(cmd.argv.end(), {"auth", "status", "--json"});
  auto answer = ctx.run_status(std::move(cmd));
  if (!answer) return {true, std::nullopt};
  return {true, claude_signed_in(answer->second)};
}

ToolProbe probe_codex(const ToolContext& ctx) {
  auto cmd = codex_command({"login", "status"}, false, ctx);
  if (!cmd) return {};
  auto answer = ctx.run_status(std::move(*cmd));
  if (!answer) return {true, std::nullopt};
  // Unlike claude, codex is judged by the first half of the answer, and its text is ignored.
  return {true, answer->first};
}

OpenCodeProbe probe_opencode(const ToolContext& ctx) {
  auto found = find_opencode(false, ctx);
  if (!found) return {};
  return {true, opencode_signin_count(*found, ctx)};
}

DshProbe probe_deepseek(const ToolContext& ctx) {
  DshProbe probe;
  auto node = dsh_node(false, ctx);
  // Stays Unknown when Node gives no answer. Only a definite No counts as too old, so an
  // unanswered version query does not hide an installed dsh.
  Verdict verdict = Verdict::Unknown;
  if (node) {
    base::ChildSpec cmd = agent_command(*node, false, ctx);
    cmd.argv.push_back("--version");
    if (auto answer = ctx.run_status(std::move(cmd))) {
      verdict = node_runs_dsh(answer->second);
      // Output such as "v22.1.0\n" ends as "22.1.0". The view points into `answer`, so the version
      // is copied out before that goes away.
      std::string_view version = base::trim(answer->second);
      while (version.starts_with('v')) version.remove_prefix(1);
      // Recorded whatever the verdict, so an old Node is reported together with its version.
      if (!version.empty()) probe.node_version = std::string(version);
    }
  }
  auto entry = find_dsh_entry(node, false, ctx);
  // A tool that is not there is not installed, whatever the node would say of it.
  if (!node || !entry) probe.missing = DshMissing::Absent;
  else if (verdict == Verdict::No) probe.missing = DshMissing::OldNode;
  else probe.missing = std::nullopt;
  // An empty `missing` implies `node` is set, which makes the dereference below valid.
  if (!probe.missing) {
    if (auto key = dsh_key(ctx)) {
      probe.key_stored = true;
      probe.check = checked_deepseek_key(*node, *key, ctx);
    }
  }
  return probe;
}

// Runs `probe` on a thread of its own; a thread that cannot start or a probe that throws leaves
// the default result.
template <typename T>
class ProbeThread {
 public:
  template <typename Fn>
  explicit ProbeThread(Fn fn) {
    try {
      // The thread writes through `this`, so the object must not move; the declared destructor and
      // the std::thread member rule out both moving and copying.
      m_thread = std::thread([this, fn = std::move(fn)] {
        // An exception leaving a thread's function would end the process through std::terminate.
        try {
          m_result = fn();
        } catch (...) {
        }
      });
    } catch (...) {
    }
  }
  // Destroying a joinable std::thread also terminates. Joining here further keeps a probe from
  // outliving the context it references, even when the caller leaves by an exception.
  ~ProbeThread() { join(); }
  const T& join() {
    // Repeated calls are fine: the destructor finds nothing left to join. Joining is also what
    // makes `m_result` readable without a lock.
    if (m_thread.joinable()) m_thread.join();
    return m_result;
  }

 private:
  T m_result{};
  std::thread m_thread;
};

} // namespace

base::Json to_json(const ProviderStatus& status) {
  base::Json out = base::Json::object();
  out["id"] = status.id;
  out["installed"] = status.installed;
  out["signedIn"] = status.signed_in ? base::Json(*status.signed_in) : base::Json(nullptr);
  if (status.credentials) out["credentials"] = *status.credentials;
  if (status.old_node) out["oldNode"] = *status.old_node;
  if (status.key_problem) out["keyProblem"] = *status.key_problem;
  if (status.desktop_app) out["desktopApp"] = *status.desktop_app;
  if (status.node_version) out["nodeVersion"] = *status.node_version;
  return out;
}

// Output that is not JSON gives nothing, which is shown as an unknown state and not as signed out.
std::optional<bool> claude_signed_in(std::string_view output) {
  auto value = base::parse_or_none(output);
  if (!value) return std::nullopt;
  return base::get_bool(*value, "loggedIn");
}

std::optional<std::vector<std::string>> credential_ids(std::string_view body) {
  auto value = base::parse_or_none(body);
  if (!value) return std::nullopt;
  const base::Json* data = base::find_member(*value, "data");
  if (!data || !data->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& element : *data) {
    // Elements without a string id are skipped: {"data":[{"id":"a"},{}]} gives one id. An empty
    // list is a valid answer with no ids, distinct from the nothing returned for a wrong shape.
    if (auto id = base::get_string(element, "id")) ids.push_back(std::move(*id));
  }
  return ids;
}

std::expected<std::vector<std::string>, std::string> server_signins(const OpenCodeServer& server,
                                                                    const ToolContext& ctx) {
  // Any other API is answered from the file, a path that reports no errors: an unreadable file
  // looks like no sign-ins.
  if (server.api() != OpenCodeApi::Prefixed) return opencode_signins(ctx);
  auto reply = opencode_request(server.port(), server.password(), "GET", "/api/credential", "", ctx.opencode);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return std::unexpected("credentials: " + std::to_string(reply->status));
  auto ids = credential_ids(reply->body);
  if (!ids) return std::unexpected(std::string("credentials: bad answer"));
  return std::move(*ids);
}

std::vector<std::string> opencode_signins(const ToolContext& ctx) {
  // Where opencode keeps its data: "XDG_DATA_HOME" when set and not empty (as opencode reads
  // it), else ~/.local/share.
  std::string data;
  if (auto xdg = ctx.env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    data = *xdg;
  } else if (auto home = agent_home(ctx)) {
    data = base::join_path(base::join_path(*home, ".local"), "share");
  } else {
    return {};
  }
  auto value = read_json(base::join_path(base::join_path(data, "opencode"), "auth.json"), kMaxOpenCodeAuth);
  if (!value || !value->is_object()) return {};
  std::vector<std::string> keys;
  // Only the member names are taken; the stored values are not copied into the result.
  for (const auto& [key, _] : value->items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Major version 2 and up is asked through a server, where any failure gives nothing. An older or
// undetermined version is counted from the file, where a missing file gives 0.
std::optional<std::uint32_t> opencode_signin_count(const std::string& opencode, const ToolContext& ctx) {
  auto major = opencode_major(opencode, false, ctx);
  if (major && *major >= 2) {
    auto server = opencode_serve(std::nullopt, false, ctx);
    if (!server) return std::nullopt;
    auto ids = server_signins(*server, ctx);
    if (!ids) return std::nullopt;
    return static_cast<std::uint32_t>(ids->size());
  }
  return static_cast<std::uint32_t>(opencode_signins(ctx).size());
}

std::vector<ProviderStatus> provider_statuses(const ToolContext& ctx) {
  ProbeThread<ToolProbe> claude([&] { return probe_claude(ctx); });
  ProbeThread<ToolProbe> codex([&] { return probe_codex(ctx); });
  ProbeThread<DshProbe> deepseek([&] { return probe_deepseek(ctx); });
  ProbeThread<OpenCodeProbe> opencode([&] { return probe_opencode(ctx); });

  const DshProbe& dsh = deepseek.join();
  const OpenCodeProbe& oc = opencode.join();
  // Runs once the deepseek and opencode probes are done; those of claude and codex may still be
  // running.
  log_found(ctx);
  const ToolProbe& cl = claude.join();
  const ToolProbe& cx = codex.join();

  std::vector<ProviderStatus> out(4);
  out[0].id = "claude";
  out[0].installed = cl.installed;
  out[0].signed_in = cl.signed_in;
  out[1].id = "codex";
  out[1].installed = cx.installed;
  out[1].signed_in = cx.signed_in;

  ProviderStatus& ds = out[2];
  ds.id = "deepseek";
  ds.installed = !dsh.missing;
  // Only an Invalid check overrides a stored key: one without balance, or whose check gave no
  // result, still counts as signed in. When dsh is not installed the state stays empty.
  if (ds.installed) ds.signed_in = dsh.key_stored && dsh.check != KeyCheck::Invalid;
  if (dsh.missing == DshMissing::OldNode) ds.old_node = true;
  if (dsh.check == KeyCheck::Invalid) ds.key_problem = "invalid";
  if (dsh.check == KeyCheck::NoBalance) ds.key_problem = "noBalance";
  ds.node_version = dsh.node_version;

  out[3].id = "opencode";
  out[3].installed = oc.installed;
  // A count of 0 means signed out. Without a count both fields stay empty, so the JSON has a null
  // "signedIn" and no "credentials".
  if (oc.count) {
    out[3].credentials = oc.count;
    out[3].signed_in = *oc.count > 0;
  }
  return out;
}

} // namespace lunso::agent
