#pragma once
// Provider status: whether each of the four agent tools is installed and signed in, probed at
// the same time, and the listing of opencode's stored credentials.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/agent/opencode.h"
#include "desktop/agent/tools.h"

namespace lunso::agent {

struct ProviderStatus {
  std::string id;
  bool installed = false;
  std::optional<bool> signed_in;
  std::optional<std::uint32_t> credentials;
  std::optional<bool> old_node;
  std::optional<std::string> key_problem;
  std::optional<std::string> desktop_app;
  std::optional<std::string> node_version;
};

// In declared order; "signedIn" always (null allowed), the optional keys only when present.
base::Json to_json(const ProviderStatus& status);

// "agent_providers": claude, codex, deepseek, opencode.
std::vector<ProviderStatus> provider_statuses(const ToolContext& ctx = process_tools());

// The string "id" of each element of the answer's "data" list; nothing for another shape.
std::optional<std::vector<std::string>> credential_ids(std::string_view body);

// The credential ids through the server (`Prefixed`), else from opencode's credentials file.
// Errors: the request's, "credentials: <status>", "credentials: bad answer".
std::expected<std::vector<std::string>, std::string> server_signins(const OpenCodeServer& server,
                                                                    const ToolContext& ctx = process_tools());

// The keys of {home}/.local/share/opencode/auth.json, sorted; empty for any failure.
std::vector<std::string> opencode_signins(const ToolContext& ctx = process_tools());

// How many credentials opencode stores, or nothing when that cannot be told.
std::optional<std::uint32_t> opencode_signin_count(const std::string& opencode, const ToolContext& ctx = process_tools());

// The boolean "loggedIn" of Claude Code's status output.
std::optional<bool> claude_signed_in(std::string_view output);

} // namespace lunso::agent
