#pragma once
// Moving the vault's two roots at start-up. A move across file systems copies and then deletes,
// which takes seconds for a large wiki: a kill in the middle must leave the vault either moved or
// where it was on the next start. So every step is recorded in a small journal beside the
// settings file before it is taken, and the next start finishes what the journal names instead
// of judging the half-moved folders afresh.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/vault/config.h"

namespace lunso::vault {

// The journal's name in the application data folder, beside the settings file.
inline constexpr std::string_view kMoveJournalName = "vault-move.json";

// The steps of a move in the order they are taken. Each is recorded before it begins, so the
// recorded one is where a killed move stopped: every step before it is complete and none after
// it has begun.
enum class MoveStep {
  Wiki,           // the old wiki root moves to the new one
  WikiCopied,     // its complete copy is made: the copy takes the target's name, the old wiki goes
  Sources,        // the same for the sources root
  SourcesCopied,
  WikiBack,       // the sources could not move: the wiki goes back to where it was
  WikiBackCopied,
};

// What the journal records.
struct MoveJournal {
  VaultRoots from;
  VaultRoots to;
  MoveStep step = MoveStep::Wiki;
  // Names this move's hidden copy folders, so that one found after a kill is known as its own.
  std::string token;
  bool operator==(const MoveJournal&) const = default;
};

// The journal of a file's bytes: one JSON object with "from" and "to" (each with "wikiRoot" and
// "sourcesRoot"), "step" and "token" (lower-case hexadecimal). Nothing when anything is wrong.
std::optional<MoveJournal> parse_move_journal(std::string_view bytes);

// The journal's text; nothing when a root is not UTF-8 (the text could not name it exactly).
std::optional<std::string> move_journal_text(const MoveJournal& journal);

// Called with a short description before each change on disk that a move makes (a journal
// write, a rename, a folder or file made by a copy, an entry removed). Tests stop the process
// there, or change the disk under the move.
using MoveHook = std::function<void(std::string_view step)>;

// Moves a folder tree: a rename when possible, else a copy followed by removing the source.
// A missing source is no error. An existing target must be an empty folder; a target inside
// the source (links followed) is EINVAL before anything is written. Once the copy is
// complete the move succeeds; a source that cannot be removed then stays (a warning is logged).
std::expected<void, int> move_dir(std::string_view from, std::string_view to);

// Copies a folder tree. Links to files are copied as the files' content; a link to a folder, a
// device, a socket or a pipe fails the copy. What was copied before a failure stays. A target
// inside the source (links followed) is EINVAL before anything is written.
std::expected<void, int> copy_dir_all(std::string_view from, std::string_view to);

// Carries out the recorded move of `config` (the old roots in pending_move_from, the new ones
// in the roots), or the move the journal at `journal_path` shows was under way, falling back to
// the old roots when it cannot be done, and clears the record. The journal stays until the
// caller has saved the settings and calls finish_move.
void apply_pending_move(VaultConfig& config, const std::string& journal_path, const MoveHook& hook = {});

// Removes the journal once the settings naming the move's outcome are saved.
void finish_move(const std::string& journal_path);

} // namespace lunso::vault
