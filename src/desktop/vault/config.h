#pragma once
// The vault registry's records and its settings file "desktop.json": the writer, the lenient
// reader and the default settings. Paths are byte strings (std::string); texts are UTF-8.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace lunso::vault {

// The message of every place where a path that is not UTF-8 has to become JSON text.
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

struct VaultRoots {
  std::string wiki_root;
  std::string sources_root;
  bool operator==(const VaultRoots&) const = default;
};

// `VaultRoots { wiki_root: "/a", sources_root: "/b" }`, for log records.
std::string debug_text(const VaultRoots& roots);

// The path as text in double quotes, quotes and backslashes escaped, for log records.
std::string quoted_path(std::string_view path);

struct VaultConfig {
  std::string wiki_root;
  std::string sources_root;
  // The open workspace's folder as text; relative texts are relative to the sources root.
  std::optional<std::string> workspace;
  // Recently opened workspace folders, most recent first.
  std::vector<std::string> recent;
  // The old roots of a recorded vault move; the roots above are already the new ones.
  std::optional<VaultRoots> pending_move_from;

  bool operator==(const VaultConfig&) const = default;

  // An absolute text as it is; any other text joined to the sources root (the empty text
  // gives the sources root). Nothing is normalised and the disk is not touched.
  std::string resolve(std::string_view text) const;
  VaultRoots roots() const { return {wiki_root, sources_root}; }
};

// The registry's reply record.
struct VaultStatus {
  std::string folder;
  std::string wiki_root;
  std::string sources_root;
  std::optional<std::string> workspace;       // folder_name of workspace_path
  std::optional<std::string> workspace_path;  // the open workspace resolved
  bool operator==(const VaultStatus&) const = default;
};

// {"folder","wikiRoot","sourcesRoot","workspace","workspacePath"} in this order, every key
// present; kInvalidUtf8Path when a path is not valid UTF-8.
std::expected<base::Json, std::string> to_json(const VaultStatus& status);

// A path as JSON text; kInvalidUtf8Path when it is not valid UTF-8.
std::expected<base::Json, std::string> path_json(std::string_view path);

// The parent of the wiki root, or the wiki root itself when it has none.
std::string vault_folder(std::string_view wiki_root);

// The last normal component as text (a trailing "/" or "." is ignored); the whole path as
// text when there is none. Invalid UTF-8 becomes U+FFFD.
std::string folder_name(std::string_view path);

// The per-user folders the default vault is placed in; each may be unknown.
struct UserFolders {
  std::optional<std::string> documents;
  std::optional<std::string> home;
};

// The user's documents and home folders as the desktop's directory lookup names them.
UserFolders system_user_folders();

// "Lunso/Wiki" and "Lunso/Sources" in the documents folder, else the home folder (each only
// when known and absolute), else the application data folder. Creates nothing.
VaultConfig default_config(const UserFolders& folders, std::string_view app_data);

// The settings as the file's text: pretty-printed, two-space indent, no line break at the end.
// kInvalidUtf8Path when a path is not valid UTF-8.
std::expected<std::string, std::string> config_text(const VaultConfig& config);

// Writes the settings through the atomic write, keeping the file's mode. A missing parent
// folder is created and then set to 0700. The error is the system's text or kInvalidUtf8Path.
std::expected<void, std::string> write_config(std::string_view path, const VaultConfig& config);

// The settings of a file's bytes: UTF-8 (with or without a byte-order mark) or UTF-16LE with
// its mark, one JSON object. Nothing when anything about it is wrong.
std::optional<VaultConfig> parse_config(std::string_view bytes);

enum class ConfigSource {
  File,      // read from the file
  Missing,   // no file: the defaults
  Unusable,  // a file that cannot be read, decoded or parsed: the defaults
};

struct ConfigRead {
  VaultConfig config;
  ConfigSource source;
};

// Far above any real settings file, which holds two roots and a dozen recent folders.
inline constexpr std::uint64_t kMaxConfigBytes = 16 * 1024 * 1024;

// Reads the settings file; any failure gives `defaults`, silently, and so does a file larger
// than kMaxConfigBytes or one that is not a regular file. Never fails.
ConfigRead read_config(std::string_view path, const VaultConfig& defaults);

} // namespace lunso::vault
