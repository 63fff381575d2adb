#include "desktop/workspace/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "config/app_config.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/atomic.h"
#include "desktop/vault/rules.h"
#include "desktop/workspace/kinds.h"

namespace lunso::workspace {
namespace {

using base::PathComponentKind;

using base::Fd;

std::string_view as_text(std::span<const unsigned char> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool kept_text_path(std::string_view rel) {
  auto ext = extension_of(rel);
  return ext && is_kept_text(*ext);
}

// The folder the open descriptor refers to, as the kernel sees it now.
std::optional<std::string> folder_of(int fd) {
  auto path = base::canonicalize("/proc/self/fd/" + std::to_string(fd));
  if (!path) return std::nullopt;
  return std::move(*path);
}

// Where a missing file would be made: its folder and name, the canonical base, and the folders
// to create (deepest first) below the nearest one that exists.
struct NewPlace {
  std::string parent;
  std::string name;
  std::string canonical_base;
  std::vector<std::string> missing;
};

// The nearest existing folder above the target must lie inside the base and outside the
// transcripts, however it is reached. Nothing is created here.
Result<NewPlace> place_new(std::string_view base, std::string_view rel) {
  if (base::has_nul(base) || base::has_nul(rel)) return fail("notFound");
  const std::string target = base::join_path(base, rel);
  auto parent = base::parent_path(target);
  auto name = base::file_name(target);
  if (!parent || !name) return fail("outside");
  auto canonical_base = base::canonicalize(base);
  if (!canonical_base) return fail("noWorkspace");

  NewPlace place{*parent, *name, *canonical_base, {}};
  std::string ancestor = *parent;
  while (!base::path_exists(ancestor)) {
    place.missing.push_back(ancestor);
    auto up = base::parent_path(ancestor);
    if (!up) return fail("outside");
    ancestor = std::move(*up);
  }
  auto canonical_ancestor = base::canonicalize(ancestor);
  if (!canonical_ancestor) return fail("notFound");
  if (!base::path_lies_in(*canonical_ancestor, *canonical_base)) return fail("outside");
  // The name's text was checked; a link on the way may still lead into the transcripts.
  if (resolves_into_conversations(*canonical_base, *canonical_ancestor)) return fail("conversations");
  return place;
}

// Makes the missing folders and the file, exclusively, and writes the bytes in place.
Result<void> make_at(const NewPlace& place, std::string_view bytes) {
  for (auto it = place.missing.rbegin(); it != place.missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    // Already there: only a folder made meanwhile will do, not a dangling link to lead elsewhere.
    struct stat st {};
    if (errno != EEXIST || ::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("writeFailed");
  }
  Fd folder(::open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail("writeFailed");
  // The folder actually opened must still lie inside: a link swapped in meanwhile would lead out.
  auto opened = folder_of(folder.get());
  if (!opened) opened = base::canonicalize(place.parent).value_or(std::string());
  if (opened->empty() || !base::path_lies_in(*opened, place.canonical_base)) return fail("outside");
  if (resolves_into_conversations(place.canonical_base, *opened)) return fail("conversations");

  Fd file(::openat(folder.get(), place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(errno == EEXIST ? "exists" : "writeFailed");
  if (!base::write_fully(file.get(), bytes.data(), bytes.size())) return fail("writeFailed");
  if (!file.close()) return fail("writeFailed");
  return {};
}

// The recreate mode shared by notes and documents: checks on the text and the disk, then the
// exclusive creation.
Result<void> recreate_with(std::string_view base, std::string_view rel, std::string_view bytes,
                           bool (*kind)(std::string_view), std::string_view wrong_kind, std::uint64_t limit) {
  const auto components = base::path_components(rel);
  for (const base::PathComponent& c : components) {
    if (c.kind != PathComponentKind::Current && c.kind != PathComponentKind::Normal) return fail("outside");
  }
  if (components.empty() || components.back().kind != PathComponentKind::Normal) return fail("outside");
  // Where the file would go is settled before asking whether it exists: through a link out, the
  // answer would tell a page what lies outside.
  auto place = place_new(base, rel);
  if (!place) return std::unexpected(std::move(place.error()));
  struct stat st {};
  if (::lstat(base::join_path(base, rel).c_str(), &st) == 0) return fail("exists");
  if (in_conversations(rel)) return fail("conversations");
  if (!kind(rel)) return fail(wrong_kind);
  if (bytes.size() > limit) return fail("tooLarge");
  return make_at(*place, bytes);
}

} // namespace

std::string drawing_template() {
  base::Json doc = base::Json::object();
  doc["type"] = "excalidraw";
  doc["version"] = 2;
  doc["source"] = std::string(config::site_address());
  doc["elements"] = base::Json::array();
  doc["appState"] = base::Json::object();
  doc["files"] = base::Json::object();
  return base::dump_json(doc);
}

Result<void> write_text(std::string_view base, std::string_view rel, std::string_view content) {
  auto entry = own_entry(base, rel);
  if (!entry) return std::unexpected(std::move(entry.error()));
  struct stat own {};
  // lstat: a symbolic link is not written through, even to a note inside the workspace.
  if (::lstat(entry->c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return fail("notFound");
  if (!kept_text_path(rel)) return fail("notText");
  if (content.size() > text_limit(rel)) return fail("tooLarge");
  struct stat st {};
  if (::stat(entry->c_str(), &st) == 0 && (st.st_mode & 0222) == 0) return fail("readOnly");
  if (!atomic::write_with(*entry, content, atomic::Access::Shared)) return fail("writeFailed");
  return {};
}

Result<void> recreate_text(std::string_view base, std::string_view rel, std::string_view content) {
  return recreate_with(base, rel, content, kept_text_path, "notText", text_limit(rel));
}

Result<void> write_document(const Placed& placed, std::span<const unsigned char> body, bool recreate) {
  const std::string_view bytes = as_text(body);
  if (recreate) return recreate_with(placed.base, placed.rel, bytes, is_writable_document, "notDocument", kDocumentLimit);
  auto entry = own_entry(placed.base, placed.rel);
  if (!entry) return std::unexpected(std::move(entry.error()));
  struct stat own {};
  if (::lstat(entry->c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return fail("notFound");
  if (!is_writable_document(placed.rel)) return fail("notDocument");
  if (bytes.size() > kDocumentLimit) return fail("tooLarge");
  // No read-only test of our own: the atomic write refuses such a target.
  if (!atomic::write_with(*entry, bytes, atomic::Access::Shared)) return fail("writeFailed");
  return {};
}

Result<std::string> create_entry(std::string_view root, std::string_view dir, std::string_view name, NewEntry kind) {
  if (in_conversations(dir)) return fail("conversations");
  auto accepted = vault::check_workspace_name(name);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  std::string final_name = std::move(*accepted);
  const std::string_view suffix = kind == NewEntry::Note ? ".md" : kind == NewEntry::Drawing ? ".excalidraw" : "";
  if (!suffix.empty() && !base::to_lower(final_name).ends_with(suffix)) final_name += suffix;

  auto folder = resolve(root, dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (resolves_into_conversations(root, *folder)) return fail("conversations");
  const std::string target = base::join_path(*folder, final_name);
  if (base::path_exists(target)) return fail("exists");

  if (kind == NewEntry::Folder) {
    if (::mkdir(target.c_str(), 0777) != 0) return fail("notFound");
  } else {
    // Exclusive and without following a link: a name taken meanwhile, or held by a dangling
    // link, is never written through.
    Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return fail("notFound");
    if (kind == NewEntry::Drawing) {
      const std::string drawing = drawing_template();
      const bool written = base::write_fully(file.get(), drawing.data(), drawing.size()).has_value();
      if (!file.close() || !written) {
        ::unlink(target.c_str());
        return fail("notFound");
      }
    }
  }
  return rel_of(dir, final_name);
}

std::string free_name(std::string_view folder, std::string_view name) {
  if (base::has_nul(folder) || base::has_nul(name)) return std::string(name);
  const auto taken = [&](std::string_view candidate) { return base::path_exists(base::join_path(folder, candidate)); };
  if (!taken(name)) return std::string(name);
  base::NameParts parts = base::split_name(name);
  if (parts.extension && !base::is_valid_utf8(*parts.extension)) parts = {std::string(name), std::nullopt};
  const std::string extension_part = parts.extension ? "." + *parts.extension : std::string();
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = parts.stem + " (" + std::to_string(n) + ")" + extension_part;
    if (!taken(candidate)) return candidate;
  }
}

Result<void> write_workspace_text(vault::VaultState& vault, const opened::Opened* opened, std::string_view path,
                                  std::string_view content, bool recreate) {
  auto placed = place(vault, opened, path);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (recreate) return recreate_text(placed->base, placed->rel, content);
  return write_text(placed->base, placed->rel, content);
}

Result<void> write_workspace_document(vault::VaultState& vault, const opened::Opened* opened,
                                      const std::optional<std::string>& x_path, bool recreate,
                                      std::span<const unsigned char> body) {
  // A value with anything but tabs and visible ASCII counts as absent: the empty path.
  const std::string path = x_path && is_visible_header(*x_path) ? percent_decode(*x_path) : std::string();
  auto placed = place(vault, opened, path);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return write_document(*placed, body, recreate);
}

Result<std::string> create_workspace_entry(vault::VaultState& vault, std::string_view dir, std::string_view name,
                                           NewEntry kind) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return create_entry(*root, dir, name, kind);
}

} // namespace lunso::workspace
