#include "desktop/workspace/paste.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/vault/rules.h"
#include "desktop/workspace/kinds.h"
#include "desktop/workspace/note_media.h"

namespace lunso::workspace {
namespace {

// A header's value percent-decoded, when present.
std::optional<std::string> decoded_header(const shell::Headers& headers, std::string_view name) {
  auto value = header_value(headers, name);
  if (!value) return std::nullopt;
  return percent_decode(*value);
}

// The folder `name` in the open folder `dir`, made (0777 before the umask) when missing; never a
// link.
UniqueFd open_made_folder(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

std::optional<std::string> header_value(const shell::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!base::ascii_iequals(key, name)) continue;
    if (!is_visible_header(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_index(std::string_view text) { return base::parse_decimal_u64(text); }

UniqueFd open_staging(const std::string& path) {
  if (base::has_nul(path)) return UniqueFd();
  // The system temporary folder itself may be missing (a TMPDIR naming a folder not made yet):
  // its missing parents are made as any folder is.
  if (auto parent = base::parent_path(path)) base::create_folders(*parent, 0777);
  // One mkdir with the final mode: no moment in which the folder is open to others.
  const bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return UniqueFd();
  // O_NOFOLLOW: a link put in the folder's place is never written through.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return UniqueFd();
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return UniqueFd();
  if (made) {
    // The creation mask may have taken the owner's own bits away.
    if (::fchmod(dir.get(), 0700) != 0) return UniqueFd();
  } else if ((st.st_mode & 077) != 0) {
    return UniqueFd();
  }
  return dir;
}

Result<void> stage_pasted(PendingAttachments& pending, const shell::Headers& headers, const shell::Bytes* body) {
  if (body == nullptr) return fail("invalid");
  auto raw_index = header_value(headers, "x-index");
  const std::optional<std::uint64_t> index = raw_index ? parse_index(*raw_index) : std::nullopt;
  if (!index) return fail("invalid");
  const std::string name = decoded_header(headers, "x-name").value_or("");

  // Held until the answer: a check never sees a batch half reset or a file half written.
  auto held = pending.lock();
  const std::string staging = paste_staging();
  if (*index == 0) {
    // A new batch in a folder of its own. Of the earlier files only those still pending go with
    // the list; files an attach has taken are its own until it is done.
    ++pending.batch;
    std::vector<std::string> dropped;
    dropped.swap(pending.paths);
    pending.release_held(dropped);
  }
  auto accepted = vault::check_workspace_name(name);
  const std::string file_name = accepted ? std::move(*accepted) : std::string(kDefaultPastedName);

  UniqueFd folder = open_staging(staging);
  if (!folder && *index == 0) {
    // Something that is not our private folder holds its place: nothing of ours is in it.
    remove_tree(staging);
    folder = open_staging(staging);
  }
  if (!folder) return fail("notFound");
  const std::string batch_name = std::to_string(pending.batch);
  const std::string index_name = std::to_string(*index);
  UniqueFd batch_dir = open_made_folder(folder.get(), batch_name);
  UniqueFd index_dir = batch_dir ? open_made_folder(batch_dir.get(), index_name) : UniqueFd();
  if (!index_dir) return fail("notFound");
  UniqueFd file(::openat(index_dir.get(), file_name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file) return fail("notFound");
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("notFound");
  const bool written = base::write_fully(file.get(), body->data(), body->size()).has_value();
  if (!file.close() || !written) return fail("notFound");
  pending.paths.push_back(staging + "/" + batch_name + "/" + index_name + "/" + file_name);
  return {};
}

Result<std::string> save_pasted_image(vault::VaultState& vault, const shell::Headers& headers,
                                      const shell::Bytes* body) {
  if (body == nullptr) return fail("invalid");
  const std::string name = decoded_header(headers, "x-name").value_or("");
  std::optional<std::string> note = decoded_header(headers, "x-note");
  if (note && note->empty()) note.reset();

  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  auto accepted = vault::check_workspace_name(name);
  if (!accepted) return fail("invalid");
  if (!has_ext(*accepted, kImageExtensions)) return fail("invalid");
  if (body->size() > kPastedImageLimit) return fail("tooLarge");
  auto media = note_media_dir(*root, note);
  if (!media) return std::unexpected(std::move(media.error()));

  // Written whole before it takes its name: never a partly written image.
  auto made = write_new_file(media->folder.fd.get(), *accepted, 0666, Naming::Free,
                             [&](int out) { return base::write_fully(out, body->data(), body->size()); });
  if (!made) return fail("failed");
  return media->rel + "/" + *made;
}

Result<Bytes> read_dropped_image(Drops& drops, std::string_view path) {
  const std::vector<std::string> dropped = drops.copy();
  auto found = std::find_if(dropped.begin(), dropped.end(),
                            [&](const std::string& d) { return base::same_components(path, d); });
  if (found == dropped.end()) return fail("nothingDropped");
  if (!is_image_path(*found)) return fail("notImage");
  return read_image_file(*found);
}

} // namespace lunso::workspace
