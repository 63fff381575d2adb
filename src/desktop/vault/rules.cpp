#include "desktop/vault/rules.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "base/text.h"
#include "base/files.h"

namespace lunso::vault {
namespace {

constexpr std::string_view kSystemFolders[] = {"/usr", "/etc", "/bin",  "/sbin", "/lib", "/lib64", "/boot",
                                                "/proc", "/sys", "/dev", "/run",  "/var", "/snap",  "/opt"};

// Variables that name the system's own folders on other platforms, when they are set here.
constexpr const char* kSystemVariables[] = {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"};

std::string canonical_or_given(std::string_view path) {
  auto canonical = base::canonicalize(path);
  return canonical ? *canonical : std::string(path);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// /run/user/<uid>/gvfs: the desktop's mounted network and device shares of a logged-in user.
bool in_user_gvfs(std::string_view folder) {
  using Kind = base::PathComponentKind;
  const auto comps = base::path_components(folder);
  return comps.size() >= 5 && comps[0].kind == Kind::Root && comps[1].kind == Kind::Normal &&
         comps[1].text == "run" && comps[2].kind == Kind::Normal && comps[2].text == "user" &&
         comps[3].kind == Kind::Normal && all_digits(comps[3].text) && comps[4].kind == Kind::Normal &&
         comps[4].text == "gvfs";
}

bool forbidden_in_name(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return base::is_control(c);
  }
}

} // namespace

std::optional<std::string> workspace_problem(std::string_view folder, std::string_view wiki_root) {
  if (!base::is_dir(folder)) return "missing";
  if (base::is_absolute_path(folder) && !base::parent_path(folder)) return "drive";

  const std::string f = canonical_or_given(folder);
  const std::string w = canonical_or_given(wiki_root);
  if (base::path_lies_in(f, w) || base::path_lies_in(w, f)) return "wiki";

  return system_folder_problem(f);
}

std::optional<std::string> system_folder_problem(std::string_view f) {
  for (const char* name : kSystemVariables) {
    const char* value = std::getenv(name);
    // A set but empty variable names no folder; taken as a path it would contain them all.
    if (!value || !*value) continue;
    if (base::path_lies_in(f, canonical_or_given(value))) return "system";
  }

  const auto comps = base::path_components(f);
  if (comps.size() == 1 && comps[0].kind == base::PathComponentKind::Root) return "system";

  for (std::string_view system : kSystemFolders) {
    if (!base::path_lies_in(f, system)) continue;
    if (base::path_lies_in(f, "/run/media") || base::path_lies_in(f, "/var/home") || in_user_gvfs(f)) {
      return std::nullopt;
    }
    return "system";
  }
  return std::nullopt;
}

std::expected<std::string, std::string> check_workspace_name(std::string_view text) {
  const std::string_view name = base::trim(text);
  if (name.empty()) return std::unexpected(std::string("empty"));
  if (base::count_chars(name) > 100) return std::unexpected(std::string("tooLong"));
  if (!base::is_valid_utf8(name)) return std::unexpected(std::string("invalid"));
  for (char32_t c : base::decode_utf8(name)) {
    if (forbidden_in_name(c)) return std::unexpected(std::string("invalid"));
  }
  if (name.front() == '.' || name.back() == '.') return std::unexpected(std::string("invalid"));
  return std::string(name);
}

std::string path_key(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool same_path(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

std::optional<std::string> relocation_problem(const VaultRoots& old_roots, const VaultRoots& new_roots) {
  if (base::same_components(new_roots.wiki_root, old_roots.wiki_root) &&
      base::same_components(new_roots.sources_root, old_roots.sources_root)) {
    return "same";
  }
  // By spelling, and by where the paths lead: a root reached through a link to a folder of
  // the old vault is as nested as its plain spelling, and a move into it would copy a tree
  // into itself.
  auto nested = [](std::string_view a, std::string_view b) {
    if (base::path_lies_in(a, b) || base::path_lies_in(b, a)) return true;
    const std::string ra = base::canonicalize_existing(a);
    const std::string rb = base::canonicalize_existing(b);
    return base::path_lies_in(ra, rb) || base::path_lies_in(rb, ra);
  };
  if (nested(new_roots.wiki_root, old_roots.wiki_root)) return "nested";
  if (nested(new_roots.sources_root, old_roots.sources_root)) return "nested";
  if (is_empty_or_missing(new_roots.wiki_root) && is_empty_or_missing(new_roots.sources_root)) return std::nullopt;
  return "notEmpty";
}

bool is_empty_or_missing(std::string_view path) {
  // A path with a NUL byte cannot be examined; calling it empty would let a move into it.
  if (base::has_nul(path)) return false;
  const std::string owned(path);
  if (DIR* dir = ::opendir(owned.c_str())) {
    bool empty = true;
    for (;;) {
      errno = 0;
      const struct dirent* ent = ::readdir(dir);
      if (!ent) {
        // An entry that cannot be read still counts as an entry.
        if (errno != 0) empty = false;
        break;
      }
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      empty = false;
      break;
    }
    ::closedir(dir);
    return empty;
  }
  struct stat st {};
  return ::stat(owned.c_str(), &st) != 0;
}

} // namespace lunso::vault
