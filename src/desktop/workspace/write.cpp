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
#include "desktop/storage/atomic.h"
#include "desktop/vault/rules.h"
#include "desktop/workspace/import.h"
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

// Where a missing file would be made: the nearest existing folder above it, open, the folders to
// make below that one (outermost first) and the file's name.
struct NewPlace {
  OpenFolder ancestor;
  std::vector<std::string> missing;
  std::string name;
};

// The nearest existing folder above the target must lie inside the base and outside the
// transcripts, however it is reached. Nothing is created here.
Result<NewPlace> place_new(std::string_view base, std::string_view rel) {
  if (base::has_nul(base) || base::has_nul(rel)) return fail("notFound");
  auto parent = base::parent_path(rel);
  auto name = base::file_name(rel);
  if (!parent || !name) return fail("outside");
  NewPlace place{{}, {}, std::move(*name)};
  std::string ancestor = std::move(*parent);
  for (;;) {
    auto folder = open_resolved(base, ancestor, O_PATH);
    if (folder) {
      place.ancestor.fd = std::move(*folder);
      break;
    }
    if (folder.error() != "notFound") return std::unexpected(std::move(folder.error()));
    auto up = base::parent_path(ancestor);
    auto missing = base::file_name(ancestor);
    if (!up || !missing) return fail("outside");
    place.missing.insert(place.missing.begin(), std::move(*missing));
    ancestor = std::move(*up);
  }
  place.ancestor.path = canonical_of(place.ancestor.fd.get(), base, ancestor);
  // The name's text was checked; a link on the way may still lead into the transcripts.
  if (resolves_into_conversations(base, place.ancestor.path)) return fail("conversations");
  return place;
}

// Makes the missing folders and the file, which takes its name only when whole and never over
// anything. Each folder is made and entered below the one before, never through a link.
Result<void> make_at(NewPlace& place, std::string_view bytes) {
  Fd folder = std::move(place.ancestor.fd);
  for (const std::string& name : place.missing) {
    if (::mkdirat(folder.get(), name.c_str(), 0777) != 0) {
      // Already there: only a folder made meanwhile will do, not a dangling link to lead elsewhere.
      struct stat st {};
      if (errno != EEXIST || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        return fail("writeFailed");
      }
    }
    Fd inner(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) return fail("writeFailed");
    folder = std::move(inner);
  }
  // Whole or not at all under its name: a write that fails (a full disk) leaves nothing there
  // that would make the next try answer "exists".
  auto made = write_new_file(folder.get(), place.name, 0666, Naming::Exact,
                             [&](int out) { return base::write_fully(out, bytes.data(), bytes.size()); });
  if (!made) return fail(made.error() == EEXIST ? "exists" : "writeFailed");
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
  // Below a missing folder nothing can be there yet.
  struct stat st {};
  if (place->missing.empty() &&
      ::fstatat(place->ancestor.fd.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail("exists");
  }
  if (in_conversations(rel)) return fail("conversations");
  if (!kind(rel)) return fail(wrong_kind);
  if (bytes.size() > limit) return fail("tooLarge");
  return make_at(*place, bytes);
}

// Replaces the existing regular file `rel` names inside `base`, in the folder it lies in as
// opened below the base: never through a link, and never outside.
Result<void> replace_file(std::string_view base, std::string_view rel, std::string_view bytes,
                          bool (*kind)(std::string_view), std::string_view wrong_kind, std::uint64_t limit,
                          bool read_only_test) {
  auto entry = open_own_entry(base, rel);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const int dir = entry->folder.fd.get();
  struct stat own {};
  // Not followed: a symbolic link is not written through, even to a note inside the workspace.
  if (::fstatat(dir, entry->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(own.st_mode)) {
    return fail("notFound");
  }
  if (!kind(rel)) return fail(wrong_kind);
  if (bytes.size() > limit) return fail("tooLarge");
  if (read_only_test && (own.st_mode & 0222) == 0) return fail("readOnly");
  if (!atomic::write_at(dir, entry->name, bytes, atomic::Access::Shared)) return fail("writeFailed");
  return {};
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
  return replace_file(base, rel, content, kept_text_path, "notText", text_limit(rel), true);
}

Result<void> recreate_text(std::string_view base, std::string_view rel, std::string_view content) {
  return recreate_with(base, rel, content, kept_text_path, "notText", text_limit(rel));
}

Result<void> write_document(const Placed& placed, std::span<const unsigned char> body, bool recreate) {
  const std::string_view bytes = as_text(body);
  if (recreate) return recreate_with(placed.base, placed.rel, bytes, is_writable_document, "notDocument", kDocumentLimit);
  // No read-only test of our own: the atomic write refuses such a target.
  return replace_file(placed.base, placed.rel, bytes, is_writable_document, "notDocument", kDocumentLimit, false);
}

Result<std::string> create_entry(std::string_view root, std::string_view dir, std::string_view name, NewEntry kind) {
  if (in_conversations(dir)) return fail("conversations");
  auto accepted = vault::check_workspace_name(name);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  std::string final_name = std::move(*accepted);
  const std::string_view suffix = kind == NewEntry::Note ? ".md" : kind == NewEntry::Drawing ? ".excalidraw" : "";
  if (!suffix.empty() && !base::to_lower(final_name).ends_with(suffix)) final_name += suffix;

  auto folder = open_folder(root, dir, "notFound");
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (resolves_into_conversations(root, folder->path)) return fail("conversations");
  const int at = folder->fd.get();
  if (exists_at(at, final_name)) return fail("exists");

  if (kind == NewEntry::Folder) {
    if (::mkdirat(at, final_name.c_str(), 0777) != 0) return fail("notFound");
  } else {
    // Never over a name taken meanwhile, or held by a dangling link; a drawing shows whole.
    const std::string content = kind == NewEntry::Drawing ? drawing_template() : std::string();
    auto made = write_new_file(at, final_name, 0666, Naming::Exact,
                               [&](int out) { return base::write_fully(out, content.data(), content.size()); });
    if (!made) return fail("notFound");
  }
  return rel_of(dir, final_name);
}

std::string free_name_at(int dir_fd, std::string_view name) {
  // The first candidate nothing answers to is taken as it is: nothing is placed there here.
  auto free = walk_free_name(dir_fd, name, [](const std::string&) { return 0; });
  return free ? std::move(*free) : std::string(name);
}

std::string free_name(std::string_view folder, std::string_view name) {
  if (base::has_nul(folder) || base::has_nul(name)) return std::string(name);
  // Nothing is taken in a folder that is not there.
  Fd dir(::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::string(name);
  return free_name_at(dir.get(), name);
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
