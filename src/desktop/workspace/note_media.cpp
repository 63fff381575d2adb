/*
 * Copies media files chosen for a note into the folder beside it and reports what became of each
 * file. The picker and the drop command each gather paths and the workspace root, then meet in
 * `take_note_files_off_runtime`, which runs `take_note_images` on the blocking pool. That function
 * classifies each path, answers files already in the workspace with their own path, and copies the
 * rest into the folder that `note_media_dir` settles. A problem with one file goes into the report
 * and the loop continues; a problem with the root or the media folder ends the whole call.
 */
#include "desktop/workspace/note_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/paths.h"
#include "base/text.h"
#include "desktop/workspace/attachments.h"
#include "desktop/workspace/kinds.h"
#include "shell/app_handle.h"
#include "shell/run_blocking.h"

namespace lunso::workspace {
namespace {

// The path of `canonical` below `canonical_root` as an answer text: components joined by "/",
// invalid UTF-8 replaced, any "\" turned into "/".
std::string relative_text(std::string_view canonical, std::string_view canonical_root) {
  // The caller must have checked that `canonical` lies in the root, because the root's components
  // are skipped by count and not compared. With the root "/data/ws", "/data/ws/img/a.png" gives
  // "img/a.png".
  std::string out;
  const std::size_t skip = base::path_components(canonical_root).size();
  std::size_t index = 0;
  for (const base::PathComponent& c : base::path_components(canonical)) {
    if (index++ < skip) continue;
    if (!out.empty()) out += '/';
    out += c.text;
  }
  out = base::lossy_utf8(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::vector<std::string> owned(std::span<const std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

} // namespace

base::Json to_json(const NoteImagesReport& report) {
  base::Json out = base::Json::object();
  out["copied"] = report.copied;
  out["skipped"] = report.skipped;
  out["tooLarge"] = report.too_large;
  out["failed"] = report.failed;
  return out;
}

// "Plan.md" gives "Plan.assets", ".md" gives "md.assets" and "...", with nothing left,
// "note.assets". Leading dots have to go because the workspace listings hide names that begin with
// one. Notes that differ only in extension share a folder.
std::string media_folder_name(std::string_view file) {
  const std::size_t dot = file.rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? file : file.substr(0, dot);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  while (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
  return std::string(stem.empty() ? std::string_view("note") : stem) + ".assets";
}

Result<MediaDir> note_media_dir(std::string_view root, const std::optional<std::string>& note) {
  if (!note || in_conversations(*note)) {
    auto folder = attachments_dir(root);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return MediaDir{std::string(kAttachmentsFolder), std::move(*folder)};
  }
  // "notes/Plan.md" splits into "notes" and "Plan.md", giving `rel` "notes/Plan.assets". A note
  // without "/" lies in the root, and its folder text is empty.
  const std::size_t slash = note->rfind('/');
  const std::string folder_text = slash == std::string::npos ? std::string() : note->substr(0, slash);
  const std::string file = slash == std::string::npos ? *note : note->substr(slash + 1);
  const std::string name = media_folder_name(file);
  const std::string rel = folder_text.empty() ? name : folder_text + "/" + name;

  // The note's folder must exist inside the workspace; the note itself need not.
  auto parent = open_resolved(root, folder_text, O_PATH);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // A NUL would end the name early wherever it is passed on as a C string, so it is refused first.
  if (base::has_nul(name) || !make_folder_at(parent->get(), name)) return fail("failed");
  auto folder = open_folder(root, rel, "exists");
  if (!folder) return std::unexpected(std::move(folder.error()));
  return MediaDir{rel, std::move(*folder)};
}

Result<NoteImagesReport> take_note_images(std::string_view root, const std::optional<std::string>& note,
                                          const std::vector<std::string>& paths) {
  // Needed in canonical form because it is compared with canonical file paths below; a root
  // reached through a link would otherwise never match.
  auto canonical_root = base::canonicalize(root);
  if (!canonical_root) return fail("noWorkspace");
  NoteImagesReport report;
  std::optional<MediaDir> media;

  for (const std::string& path : paths) {
    const std::string name = utf8_name(path).value_or("");
    struct stat own {};
    // lstat looks at the path's last component itself, so a link to an image is not regular and is
    // skipped. The NUL test comes first because `c_str()` would otherwise name a shorter path.
    const bool regular = !base::has_nul(path) && ::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode);
    std::uint64_t limit = 0;
    if (has_ext(path, kImageExtensions) && regular) {
      limit = kNoteImageLimit;
    } else if (!has_ext(path, kImageExtensions) && has_ext(path, kNoteMediaExtensions) && regular) {
      limit = kNoteMediaLimit;
    } else {
      report.skipped.push_back(name);
      continue;
    }
    auto canonical = base::canonicalize(path);
    // Decided before the size check, so a file already in the workspace is accepted at any size.
    // If the path cannot be made canonical, the copy below is still tried and its outcome decides.
    if (canonical && base::path_lies_in(*canonical, *canonical_root)) {
      // Already in the workspace: the note links the file where it is.
      report.copied.push_back(relative_text(*canonical, *canonical_root));
      continue;
    }
    // A file of exactly the limit is allowed: an image of 52,428,800 bytes passes, one byte more
    // does not.
    if (static_cast<std::uint64_t>(own.st_size) > limit) {
      report.too_large.push_back(name);
      continue;
    }
    // Settled at the first file that needs copying, so a call whose files are all skipped, too
    // large or already inside creates no folder. Later files reuse it.
    if (!media) {
      auto dir = note_media_dir(root, note);
      if (!dir) return std::unexpected(std::move(dir.error()));
      media = std::move(*dir);
    }
    const int media_fd = media->folder.fd.get();

    UniqueFd in(open_source(path));
    // Named as the answer names it (invalid UTF-8 replaced), so the note links a file that exists.
    const std::string copy_name = base::lossy_utf8(base::file_name(path).value_or(""));
    // Starts as an error so that a source that could not be opened counts as a failed copy. The
    // error number itself is not reported.
    std::expected<std::string, int> made = std::unexpected(EBADF);
    if (in) {
      made = write_new_file(media_fd, copy_name, 0666, Naming::Free, [&](int out) -> std::expected<void, int> {
        // One byte past the limit tells a file that grew since it was measured.
        auto copied = copy_stream(in.get(), out, limit + 1);
        if (!copied) return std::unexpected(copied.error());
        if (*copied > limit) return std::unexpected(EFBIG);
        return {};
      });
    }
    const bool done = made.has_value();
    // `*made` is the name actually used, which can differ from `copy_name` when that one was
    // taken.
    if (done) report.copied.push_back(media->rel + "/" + *made);
    if (!done) {
      struct stat now {};
      // Measured again to tell why the copy failed: a file that has grown past its limit is too
      // large, and one that has vanished or is within the limit is failed.
      if (::stat(path.c_str(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) > limit) {
        report.too_large.push_back(name);
      } else {
        report.failed.push_back(name);
      }
    }
  }
  return report;
}

Result<NoteImagesReport> take_note_files_off_runtime(shell::AppHandle& app, const std::string& root,
                                                     const std::optional<std::string>& note,
                                                     const std::vector<std::string>& paths) {
  // The job captures copies, so it does not depend on the caller's strings. `answer` has two
  // layers: the outer one tells whether the job completed, the inner one carries the job's own
  // report or error code.
  auto answer = shell::run_blocking<Result<NoteImagesReport>>(
      app, [root, note, paths] { return take_note_images(root, note, paths); });
  if (!answer) return fail("failed");
  return std::move(*answer);
}

std::optional<FileFilter> media_filter(std::string_view kind) {
  if (kind == "image") return FileFilter{"Image", owned(kImageExtensions)};
  if (kind == "video") return FileFilter{"Video", owned(kNoteVideoExtensions)};
  if (kind == "audio") return FileFilter{"Audio", owned(kNoteAudioExtensions)};
  return std::nullopt;
}

Result<std::optional<NoteImagesReport>> pick_note_files(shell::AppHandle& app, vault::VaultState& vault,
                                                        FilePicker& picker, std::string_view kind,
                                                        const std::optional<std::string>& note) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  auto filter = media_filter(kind);
  // Root and kind are checked before the dialog opens, so nobody picks files for a call that must
  // fail.
  if (!filter) return fail("invalid");
  auto picked = picker.pick_files(filter);
  // A cancelled dialog is a success without a report, not an error.
  if (!picked) return std::optional<NoteImagesReport>();
  std::vector<std::string> local;
  for (auto& entry : *picked) {
    // Picks that carry no path are left out. If none remain, the answer is an empty report.
    if (entry) local.push_back(std::move(*entry));
  }
  auto report = take_note_files_off_runtime(app, *root, note, local);
  if (!report) return std::unexpected(std::move(report.error()));
  return std::optional<NoteImagesReport>(std::move(*report));
}

Result<NoteImagesReport> drop_note_images(shell::AppHandle& app, vault::VaultState& vault, Drops& drops,
                                          const std::vector<std::string>& paths,
                                          const std::optional<std::string>& note) {
  // Only the paths `select_dropped` returns go on to the copy. An empty selection is answered
  // before the workspace is looked up, so "nothingDropped" takes precedence over a root error.
  const std::vector<std::string> selected = select_dropped(drops.take(), paths);
  if (selected.empty()) return fail("nothingDropped");
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return take_note_files_off_runtime(app, *root, note, selected);
}

} // namespace lunso::workspace
