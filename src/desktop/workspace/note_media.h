#pragma once
// The media of notes: the images, audio and video a note shows live in a folder beside it
// (notes/Plan.md keeps them in notes/Plan.assets; without a note, or for a note under
// "conversations", in "Attachments"). Files picked in the file dialog or dropped onto a window
// are copied there on the blocking pool, each created exclusively under a free name and removed
// again when its copy fails.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/workspace/import.h"
#include "desktop/workspace/resolve.h"

namespace lunso::shell {
class AppHandle;
}

namespace lunso::workspace {

inline constexpr std::array<std::string_view, 4> kNoteVideoExtensions = {"mp4", "m4v", "webm", "mov"};
inline constexpr std::array<std::string_view, 8> kNoteAudioExtensions = {"mp3", "m4a", "aac", "wav",
                                                                         "ogg", "oga", "opus", "flac"};
inline constexpr std::array<std::string_view, 12> kNoteMediaExtensions = {
    "mp4", "m4v", "webm", "mov", "mp3", "m4a", "aac", "wav", "ogg", "oga", "opus", "flac"};

inline constexpr std::uint64_t kNoteImageLimit = 52'428'800;      // 50 MiB
inline constexpr std::uint64_t kNoteMediaLimit = 17'179'869'184;  // 16 GiB, audio and video

// A note's media folder: its workspace-relative path (for answers), and the folder itself, open,
// with its canonical path.
struct MediaDir {
  std::string rel;
  OpenFolder folder;
};

// {"copied", "skipped", "tooLarge", "failed"}: workspace paths the note can now link, then the
// names of files that are no regular image, audio or video file, that exceed their limit, and
// whose copy failed.
struct NoteImagesReport {
  std::vector<std::string> copied;
  std::vector<std::string> skipped;
  std::vector<std::string> too_large;
  std::vector<std::string> failed;
  bool operator==(const NoteImagesReport&) const = default;
};
base::Json to_json(const NoteImagesReport& report);

// The name of a media folder for the note's file name: its stem (up to the last ".", unless that
// is the first character) without trailing "." and " " and leading ".", or "note" when nothing
// is left, followed by ".assets".
std::string media_folder_name(std::string_view note_file_name);

// The media folder of `note` (workspace-relative; none for no note), created (one folder) when
// nothing is there. The codes of `attachments_dir` for no note or a note under "conversations";
// otherwise "noWorkspace", the codes of `resolve` (the note's folder must exist), "failed" (the
// folder cannot be created) and "exists" (something else is there).
Result<MediaDir> note_media_dir(std::string_view root, const std::optional<std::string>& note);

// Sorts the files into the report, copying each regular image (up to 50 MiB) or audio or video
// file (up to 16 GiB) into the note's media folder; a file already inside the workspace is
// answered with its own path and not copied. The media folder is settled before the first copy:
// its failure is the whole call's answer. "noWorkspace" when the root cannot be made canonical.
Result<NoteImagesReport> take_note_images(std::string_view root, const std::optional<std::string>& note,
                                          const std::vector<std::string>& paths);

// `take_note_images` run on the application's blocking pool; "failed" when that work does not
// complete.
Result<NoteImagesReport> take_note_files_off_runtime(shell::AppHandle& app, const std::string& root,
                                                     const std::optional<std::string>& note,
                                                     const std::vector<std::string>& paths);

// The dialog filter for a kind: "image" gives "Image", "video" "Video", "audio" "Audio"
// (compared exactly); none for any other kind.
std::optional<FileFilter> media_filter(std::string_view kind);

// The commands. A null optional (a cancelled dialog) answers null.
Result<std::optional<NoteImagesReport>> pick_note_files(shell::AppHandle& app, vault::VaultState& vault,
                                                        FilePicker& picker, std::string_view kind,
                                                        const std::optional<std::string>& note);
Result<NoteImagesReport> drop_note_images(shell::AppHandle& app, vault::VaultState& vault, Drops& drops,
                                          const std::vector<std::string>& paths,
                                          const std::optional<std::string>& note);

} // namespace lunso::workspace
