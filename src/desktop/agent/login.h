#pragma once
// Sign-in and sign-out. At most one sign-in runs in the application, in the sign-in slot of
// `Agents`, for the window that started it; its output is watched for the address to open and
// for the tool's request for a pasted code, reported to that window as "agent-login".
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/agent/runs.h"
#include "desktop/agent/tools.h"
#include "shell/app_handle.h"

namespace lunso::agent {

// The text without terminal escape sequences (control sequences, operating-system commands and
// two-character escapes); everything else stays.
std::string strip_escapes(std::string_view text);

// From the first "https://" up to the first white-space character or the end.
std::optional<std::string> first_url(std::string_view text);

// "agent_login_start": runs the sign-in of "claude" or "codex" for the window `label`. An earlier
// sign-in is ended first, and its window, when another, gets {"kind":"done","ok":false}.
std::expected<void, std::string> login_start(shell::AppHandle& app, const std::shared_ptr<Agents>& agents,
                                             const std::string& label, std::string_view provider,
                                             const ToolContext& ctx = process_tools());

// "agent_login_code": the code, without control characters and surrounding white space, as one
// line to the sign-in of the window `label`; "not signing in" otherwise.
std::expected<void, std::string> login_code(Agents& agents, std::string_view label, std::string_view code);

// "agent_login_cancel": ends the sign-in of the window `label`, if it has one; no event follows.
void login_cancel(Agents& agents, std::string_view label);

// "agent_logout": whether the provider is signed out afterwards.
std::expected<bool, std::string> logout(std::string_view provider, const ToolContext& ctx = process_tools());

} // namespace lunso::agent
