#pragma once
// Writing and creating files of the open workspace. An existing note or document is replaced
// through the atomic write; a missing one is written only in recreate mode, created exclusively
// together with its missing folders. New notes, drawings and folders never replace anything, and
// `free_name` finds the first free variant of a name for the commands that bring files in.
//
// A new file is written whole under a hidden temporary name and then renamed without replacing
// (`write_new_file`): never through a symbolic link, dangling or not, never over a name taken
// meanwhile, and never seen cut short under its name.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/workspace/resolve.h"

namespace lunso::workspace {

// What `create_entry` makes.
enum class NewEntry {
  Note,     // "<name>.md", empty
  Drawing,  // "<name>.excalidraw", holding the drawing template
  Folder,
};

// The exact content of a new drawing: compact JSON with "type", "version", "source" (the maker's
// site address), "elements", "appState" and "files", in this order.
std::string drawing_template();

// Replaces the existing kept-text file `rel` names inside `base` with `content`. Codes of
// `own_entry`, then "notFound" (missing, or not a regular file: a symbolic link too), "notText",
// "tooLarge", "readOnly" (no write permission bit at all) and "writeFailed".
Result<void> write_text(std::string_view base, std::string_view rel, std::string_view content);

// Creates the missing kept-text file `rel` names inside `base`, with any missing folders above
// it. "outside" (also when the nearest existing folder lies outside) and "conversations" (that
// folder leads into the transcripts) before "exists" (anything is there, even a dangling link),
// so nothing is told of what lies outside; then "conversations", "notText", "tooLarge",
// "noWorkspace", "notFound" and "writeFailed".
Result<void> recreate_text(std::string_view base, std::string_view rel, std::string_view content);

// The document write behind `write_workspace_document`, with the target already placed: the
// ordinary mode replaces an existing docx/xlsx/pptx, the recreate mode creates a missing one.
Result<void> write_document(const Placed& placed, std::span<const unsigned char> body, bool recreate);

// Creates a note, drawing or folder named `name` in the folder `dir` of the workspace at `root`
// and answers its relative path. "conversations", the codes of `check_workspace_name`, of
// `resolve`, then "exists" and "notFound" (the creation failed).
Result<std::string> create_entry(std::string_view root, std::string_view dir, std::string_view name, NewEntry kind);

// The first name not taken in `folder` (links followed, so a dangling link does not count):
// `name` itself, else "<stem> (n)<extension part>" for n = 1, 2, ... Never fails.
std::string free_name(std::string_view folder, std::string_view name);

// The same in the open folder `dir_fd`.
std::string free_name_at(int dir_fd, std::string_view name);

// The commands.
Result<void> write_workspace_text(vault::VaultState& vault, const opened::Opened* opened, std::string_view path,
                                  std::string_view content, bool recreate);
// `x_path` is the raw "x-path" header value (absent: none); `recreate` is whether "x-recreate" was sent.
Result<void> write_workspace_document(vault::VaultState& vault, const opened::Opened* opened,
                                      const std::optional<std::string>& x_path, bool recreate,
                                      std::span<const unsigned char> body);
Result<std::string> create_workspace_entry(vault::VaultState& vault, std::string_view dir, std::string_view name,
                                           NewEntry kind);

} // namespace lunso::workspace
