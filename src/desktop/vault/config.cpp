/*
 * Converts the vault's settings and status records to and from JSON, and works out the default
 * folders. Saving goes from `write_config` through `config_text` to an atomic replacement of the
 * file; loading goes from `read_config` through `parse_config`, which settles the text encoding
 * before it reads any member. Both directions are all or nothing: one path that is not UTF-8 stops
 * a save, and one bad member makes the whole file count as unusable. Nothing is shared between
 * calls.
 */
#include "desktop/vault/config.h"

#include <cerrno>
#include <glib.h>
#include <sys/stat.h>

#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/storage/atomic.h"
#include "base/files.h"

namespace lunso::vault {
namespace {

// UTF-16 little-endian code units, two bytes each (an odd last byte is ignored), decoded
// strictly: an unpaired surrogate gives nothing.
std::optional<std::string> decode_utf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    // Each byte passes through `unsigned char` first, since a negative `char` would spread its
    // sign bits over the unit. The bytes 3D D8 give 0xD83D.
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate as the last unit has no partner.
      if (i + 1 >= units) return std::nullopt;
      const char32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits. For D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200
      // and 0x10000 gives U+1F600.
      base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      // Steps over the low half, which the next round would otherwise refuse as unpaired.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      base::append_utf8(out, u);
    }
  }
  return out;
}

// The leading bytes choose the encoding, and the result is UTF-8 in each case. FF FE cannot begin
// valid UTF-8, so the first test takes no UTF-8 file by mistake; a big-endian mark, FE FF, fails
// the validity test for the same reason.
std::optional<std::string> decode_config_text(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return decode_utf16le(bytes.substr(2));
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// A text the settings may hold: a string without NUL bytes (a path with one would name
// another file once it reaches a system call).
std::optional<std::string> settings_text(const base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (base::has_nul(text)) return std::nullopt;
  return text;
}

// Serves both the top-level object and "pendingMoveFrom". Both roots must be present as strings;
// an empty string is accepted and other members are ignored.
std::optional<VaultRoots> parse_roots(const base::Json& object) {
  if (!object.is_object()) return std::nullopt;
  const base::Json* wiki = base::find_member(object, "wikiRoot");
  const base::Json* sources = base::find_member(object, "sourcesRoot");
  if (!wiki || !sources) return std::nullopt;
  auto w = settings_text(*wiki);
  auto s = settings_text(*sources);
  if (!w || !s) return std::nullopt;
  return VaultRoots{std::move(*w), std::move(*s)};
}

bool is_valid_path_text(std::string_view path) { return base::is_valid_utf8(path); }

} // namespace

// Invalid bytes are replaced before escaping. Going byte by byte is then sound, because in UTF-8 a
// quote or backslash byte is never part of a longer character. The path a"b becomes "a\"b".
std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (char c : base::lossy_utf8(path)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string debug_text(const VaultRoots& roots) {
  return "VaultRoots { wiki_root: " + quoted_path(roots.wiki_root) + ", sources_root: " + quoted_path(roots.sources_root) +
         " }";
}

std::string VaultConfig::resolve(std::string_view text) const {
  if (base::is_absolute_path(text)) return std::string(text);
  if (text.empty()) return sources_root;
  return base::join_path(sources_root, text);
}

std::expected<base::Json, std::string> path_json(std::string_view path) {
  if (!is_valid_path_text(path)) return std::unexpected(std::string(kInvalidUtf8Path));
  return base::Json(std::string(path));
}

std::expected<base::Json, std::string> to_json(const VaultStatus& status) {
  base::Json out = base::Json::object();
  // These three are strict: a path with replaced characters would name a different folder, so an
  // invalid one fails the whole record.
  for (auto [key, path] : {std::pair<const char*, const std::string*>{"folder", &status.folder},
                           {"wikiRoot", &status.wiki_root},
                           {"sourcesRoot", &status.sources_root}}) {
    auto value = path_json(*path);
    if (!value) return std::unexpected(value.error());
    out[key] = std::move(*value);
  }
  // A name for display rather than a path to open, so invalid bytes are replaced here instead of
  // failing the reply.
  out["workspace"] = status.workspace ? base::Json(base::lossy_utf8(*status.workspace)) : base::Json(nullptr);
  if (status.workspace_path) {
    auto value = path_json(*status.workspace_path);
    if (!value) return std::unexpected(value.error());
    out["workspacePath"] = std::move(*value);
  } else {
    out["workspacePath"] = nullptr;
  }
  return out;
}

// "/home/u/Lunso/Wiki" gives "/home/u/Lunso".
std::string vault_folder(std::string_view wiki_root) {
  auto parent = base::parent_path(wiki_root);
  return parent ? *parent : std::string(wiki_root);
}

std::string folder_name(std::string_view path) {
  if (auto name = base::file_name(path)) return base::lossy_utf8(*name);
  return base::lossy_utf8(path);
}

// GLib owns the returned strings, so they are copied. The documents lookup gives null when no such
// folder is configured, which leaves the field unset.
UserFolders system_user_folders() {
  UserFolders out;
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) out.documents = docs;
  if (const char* home = g_get_home_dir()) out.home = home;
  return out;
}

VaultConfig default_config(const UserFolders& folders, std::string_view app_data) {
  // A relative folder would make the vault depend on the working directory, so it counts as
  // unknown. With documents "Docs" and home "/home/u", the wiki root becomes "/home/u/Lunso/Wiki".
  auto usable = [](const std::optional<std::string>& folder) {
    return folder && base::is_absolute_path(*folder) && !base::has_nul(*folder);
  };
  std::string base_folder;
  if (usable(folders.documents)) {
    base_folder = *folders.documents;
  } else if (usable(folders.home)) {
    base_folder = *folders.home;
  } else {
    // The last resort, taken without the test above, so the caller must pass an absolute path.
    base_folder = std::string(app_data);
  }
  const std::string lunso = base::join_path(base_folder, "Lunso");
  VaultConfig config;
  config.wiki_root = base::join_path(lunso, "Wiki");
  config.sources_root = base::join_path(lunso, "Sources");
  return config;
}

// Checks each path before it enters the JSON value. Unset optional members and an empty `recent`
// are left out, which `parse_config` reads back as unset and empty.
std::expected<std::string, std::string> config_text(const VaultConfig& config) {
  const auto bad = std::unexpected(std::string(kInvalidUtf8Path));
  if (!is_valid_path_text(config.wiki_root) || !is_valid_path_text(config.sources_root)) return bad;
  base::Json out = base::Json::object();
  out["wikiRoot"] = config.wiki_root;
  out["sourcesRoot"] = config.sources_root;
  if (config.workspace) {
    if (!is_valid_path_text(*config.workspace)) return bad;
    out["workspace"] = *config.workspace;
  }
  if (!config.recent.empty()) {
    base::Json recent = base::Json::array();
    for (const std::string& entry : config.recent) {
      if (!is_valid_path_text(entry)) return bad;
      recent.push_back(entry);
    }
    out["recent"] = std::move(recent);
  }
  if (config.pending_move_from) {
    const VaultRoots& from = *config.pending_move_from;
    if (!is_valid_path_text(from.wiki_root) || !is_valid_path_text(from.sources_root)) return bad;
    base::Json pending = base::Json::object();
    pending["wikiRoot"] = from.wiki_root;
    pending["sourcesRoot"] = from.sources_root;
    out["pendingMoveFrom"] = std::move(pending);
  }
  return base::dump_json_pretty(out, 2);
}

std::expected<void, std::string> write_config(std::string_view path, const VaultConfig& config) {
  // The system calls take NUL-terminated strings, so a path with a NUL inside would be cut short
  // and name another file.
  if (base::has_nul(path)) return std::unexpected(base::os_error_text(EINVAL));
  // The application data folder is private when this writer is the one to create it.
  if (auto parent = base::parent_path(path); parent && !parent->empty() && !base::is_dir(*parent)) {
    if (auto made = base::make_dirs(*parent); !made) return std::unexpected(base::os_error_text(made.error()));
    // Reached only for a folder that was missing: the mode of an existing one is left alone.
    // Setting it explicitly makes the result independent of the process's umask.
    if (::chmod(parent->c_str(), 0700) != 0) return std::unexpected(base::last_os_error_text());
  }
  // Built in full before the file is touched, so an invalid path leaves the saved settings as they
  // were.
  auto text = config_text(config);
  if (!text) return std::unexpected(text.error());
  // A save cut short (full disk, crash) must not cost the user the settings already saved:
  // the new text replaces the file only once it is completely on the disk.
  auto written = atomic::write_with(path, *text, atomic::Access::Shared);
  if (!written) return std::unexpected(base::os_error_text(written.error().code));
  return {};
}

// Members are copied into `config` as they pass, and the first bad one discards them all, so a
// caller gets no half-filled settings. Unknown members are ignored.
std::optional<VaultConfig> parse_config(std::string_view bytes) {
  auto text = decode_config_text(bytes);
  if (!text) return std::nullopt;
  // The JSON reader would skip a byte-order mark of its own; a second mark is no white space.
  if (text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto json = base::parse_strict(*text);
  if (!json || !json->is_object()) return std::nullopt;

  VaultConfig config;
  auto roots = parse_roots(*json);
  if (!roots) return std::nullopt;
  config.wiki_root = std::move(roots->wiki_root);
  config.sources_root = std::move(roots->sources_root);

  // A null "workspace" means the same as a missing one: no workspace is open.
  if (const base::Json* ws = base::find_member(*json, "workspace"); ws && !ws->is_null()) {
    auto text_value = settings_text(*ws);
    if (!text_value) return std::nullopt;
    config.workspace = std::move(*text_value);
  }
  if (const base::Json* recent = base::find_member(*json, "recent")) {
    // null is not a list
    if (!recent->is_array()) return std::nullopt;
    // One entry that is not a string, or that holds a NUL, refuses the whole file rather than just
    // dropping that entry.
    for (const base::Json& entry : *recent) {
      auto text_value = settings_text(entry);
      if (!text_value) return std::nullopt;
      config.recent.push_back(std::move(*text_value));
    }
  }
  // Null or missing means no move is pending. Damaged roots refuse the file, so a recorded move is
  // not silently taken for none.
  if (const base::Json* pending = base::find_member(*json, "pendingMoveFrom"); pending && !pending->is_null()) {
    auto from = parse_roots(*pending);
    if (!from) return std::nullopt;
    config.pending_move_from = std::move(*from);
  }
  return config;
}

ConfigRead read_config(std::string_view path, const VaultConfig& defaults) {
  // A larger file is not read at all, let alone parsed: it is unusable like a broken one. Opened
  // without waiting and refused unless it is a regular file: a FIFO in its place holds nothing up.
  auto bytes = base::read_file(path, kMaxConfigBytes);
  // ENOENT alone counts as Missing; a refused permission, an oversized file or any other error is
  // Unusable. The settings returned are the same, so `source` is what tells an absent file from a
  // damaged one.
  if (!bytes) return {defaults, bytes.error() == ENOENT ? ConfigSource::Missing : ConfigSource::Unusable};
  auto config = parse_config(*bytes);
  if (!config) return {defaults, ConfigSource::Unusable};
  return {std::move(*config), ConfigSource::File};
}

} // namespace lunso::vault
