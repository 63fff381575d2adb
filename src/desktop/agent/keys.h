#pragma once
// Provider keys: the DeepSeek key, checked against its account balance through `node` and kept
// in the ".env" of DeepSeek's home, and the opencode key, handed to an extra opencode server.
// Keys are never logged and never put on a command line.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/agent/tools.h"

namespace lunso::agent {

// The pasted key without any white-space or control character, wherever it stood.
std::string clean_key(std::string_view key);

enum class KeyCheck { Ok, Invalid, NoBalance, Unchecked };

// The outcome the check script's line "<status> <is_available>" gives.
KeyCheck key_check_from_output(std::string_view output);

// Checks the key with `node` (the key only in "LUNSO_DSH_KEY"); ok and invalid outcomes are
// remembered for the rest of the process by a hash of the key, so they are not asked again.
KeyCheck checked_deepseek_key(const std::string& node, const std::string& key, const ToolContext& ctx = process_tools());

// The ".env" text `old` with its key lines taken out and, with a key, the new key line where the
// first one stood (else at the end); every line ends with CR LF when `old` used any.
std::string env_text_with_key(std::string_view old, const std::optional<std::string>& key);

// Rewrites the ".env" of DeepSeek's home (mode 0600; a home it creates gets 0700). Errors:
// "no home folder", "stream did not contain valid UTF-8", the system's text.
std::expected<void, std::string> write_dsh_env_key(const std::optional<std::string>& key,
                                                   const ToolContext& ctx = process_tools());

// The key of a ".credentials.yaml" text: the first usable value of the key's name among the
// indented lines under a "refs:" line, quotes taken off; none when there is none.
std::optional<std::string> key_in_credentials(std::string_view text);

// The key of a ".env" text: the first key line with a usable value, trimmed and its quotes
// taken off; none when there is none.
std::optional<std::string> key_in_env(std::string_view text);

// The stored DeepSeek key: under "refs:" in ".credentials.yaml", then "DEEPSEEK_API_KEY" of the
// environment, then ".env".
std::optional<std::string> dsh_key(const ToolContext& ctx = process_tools());

// "agent_deepseek_key": "ok", "noBalance" or "unchecked", else "key-invalid" or a write error.
std::expected<std::string, std::string> set_deepseek_key(std::string_view key, const ToolContext& ctx = process_tools());

// "agent_opencode_key": whether the server took the key; "bad key" or the server's start error.
std::expected<bool, std::string> set_opencode_key(std::string_view key, const ToolContext& ctx = process_tools());

} // namespace lunso::agent
