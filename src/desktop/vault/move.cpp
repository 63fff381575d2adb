#include "desktop/vault/move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"
#include "desktop/storage/atomic.h"
#include "desktop/vault/rules.h"

namespace lunso::vault {
namespace {

using base::entry_type;

constexpr std::string_view kStepNames[] = {"wiki", "wikiCopied", "sources", "sourcesCopied", "wikiBack",
                                           "wikiBackCopied"};

// Far above a journal's size, which holds four paths.
constexpr std::uint64_t kMaxJournalBytes = 1024 * 1024;

void announce(const MoveHook& hook, std::string_view what, std::string_view path) {
  if (!hook) return;
  std::string step(what);
  step += ' ';
  step += path;
  hook(step);
}

base::Json roots_json(const VaultRoots& roots) {
  base::Json out = base::Json::object();
  out["wikiRoot"] = roots.wiki_root;
  out["sourcesRoot"] = roots.sources_root;
  return out;
}

std::optional<VaultRoots> roots_of(const base::Json& journal, std::string_view key) {
  const base::Json* roots = base::find_member(journal, key);
  if (!roots) return std::nullopt;
  auto wiki = base::get_string(*roots, "wikiRoot");
  auto sources = base::get_string(*roots, "sourcesRoot");
  if (!wiki || !sources || base::has_nul(*wiki) || base::has_nul(*sources)) return std::nullopt;
  return VaultRoots{std::move(*wiki), std::move(*sources)};
}

std::optional<MoveJournal> read_journal(const std::string& path) {
  auto bytes = base::read_file(path, kMaxJournalBytes);
  if (!bytes) {
    if (bytes.error() != ENOENT) {
      base::log::warn("vault move: the journal " + quoted_path(path) + " cannot be read: " +
                      base::os_error_text(bytes.error()));
    }
    return std::nullopt;
  }
  auto journal = parse_move_journal(*bytes);
  if (!journal) base::log::warn("vault move: the journal " + quoted_path(path) + " is damaged; it is not followed");
  return journal;
}

bool write_journal(const std::string& path, const MoveJournal& journal) {
  auto text = move_journal_text(journal);
  if (!text) return false;
  auto written = atomic::write_with(path, *text, atomic::Access::Shared);
  if (!written) {
    base::log::warn("vault move: the journal " + quoted_path(path) + " cannot be written: " +
                    written.error().message);
  }
  return written.has_value();
}

// The hidden folder beside `to` that a copy is made in before it takes the name `to`.
std::optional<std::string> staging_path(const std::string& to, const std::string& token) {
  const auto name = base::file_name(to);
  const auto parent = base::parent_path(to);
  if (!name || !parent) return std::nullopt;
  std::string staging(1, '.');
  staging += *name;
  staging += ".lunso-move-";
  staging += token;
  return base::join_path(parent->empty() ? "." : *parent, staging);
}

// One buffer for every file of a copy.
using CopyBuffer = std::vector<char>;

std::expected<void, int> copy_file(const std::string& from, const std::string& to, CopyBuffer& buf) {
  // O_NONBLOCK: a pipe must fail the copy below, not hang the start-up.
  base::Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!in) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666));
  if (!out) return std::unexpected(errno);
  if (buf.empty()) buf.resize(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    if (auto w = base::write_fully(out.get(), buf.data(), static_cast<std::size_t>(n)); !w) return w;
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(errno);
  return {};
}

// Whether `to` is `from` or lies in it once links are followed: a copy there would copy its
// own output until names grow too long.
bool inside_source(const std::string& from, const std::string& to) {
  auto source = base::canonicalize(from);
  return source && base::path_lies_in(base::canonicalize_existing(to), *source);
}

std::expected<void, int> copy_tree(const std::string& from, const std::string& to, const MoveHook& hook,
                                   CopyBuffer& buf) {
  announce(hook, "make", to);
  if (auto made = base::make_dirs(to); !made) return made;
  DIR* dir = ::opendir(from.c_str());
  if (!dir) return std::unexpected(errno);
  std::expected<void, int> result;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) result = std::unexpected(errno);
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    const auto type = entry_type(dir, ent);
    if (!type) {
      result = std::unexpected(errno != 0 ? errno : EIO);
      break;
    }
    const std::string src = base::join_path(from, name);
    const std::string dst = base::join_path(to, name);
    if (*type == DT_DIR) {
      result = copy_tree(src, dst, hook, buf);
    } else {
      announce(hook, "copy", dst);
      result = copy_file(src, dst, buf);
    }
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

// Removes the entry at `path` with everything in it; links inside are removed, never followed.
// Goes on past an entry that cannot be removed and answers the first failure. A missing entry
// is no failure.
std::expected<void, int> remove_tree(const std::string& path, const MoveHook& hook) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
  std::expected<void, int> result;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const struct dirent* ent = ::readdir(dir)) {
        const std::string_view name(ent->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(dir);
    } else {
      result = std::unexpected(errno);
    }
    for (const std::string& name : names) {
      auto removed = remove_tree(base::join_path(path, name), hook);
      if (!removed && result) result = removed;
    }
    announce(hook, "remove", path);
    if (::rmdir(path.c_str()) != 0 && result) result = std::unexpected(errno);
  } else {
    announce(hook, "remove", path);
    if (::unlink(path.c_str()) != 0) result = std::unexpected(errno);
  }
  return result;
}

// The complete copy on the disk itself, before the source it replaces is removed.
std::expected<void, int> sync_copy(const std::string& staging) {
  base::Fd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (::syncfs(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

// The end of a move by copy, also when a killed start left it half done: the complete copy takes
// the target's name, then the source is removed. The source is removed only once the copy is
// under the target's name.
std::expected<void, int> publish_copy(const std::string& from, const std::string& to, const std::string& staging,
                                      const MoveHook& hook) {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) == 0) {
    if (::stat(to.c_str(), &st) == 0) {
      announce(hook, "remove", to);
      if (::rmdir(to.c_str()) != 0) return std::unexpected(errno);
    }
    announce(hook, "rename", staging);
    if (::rename(staging.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  } else if (is_empty_or_missing(to) && !is_empty_or_missing(from)) {
    // Neither the copy nor anything at the target: the source is all there is.
    return std::unexpected(ENOENT);
  }
  // The complete tree is at the target now, so the move has happened: a source that cannot be
  // removed is left as it is rather than answered as a failed move, which would send the
  // settings back to a tree that may already be partly deleted.
  if (auto removed = remove_tree(from, hook); !removed) {
    base::log::warn("vault move: " + quoted_path(from) + " was copied to " + quoted_path(to) +
                    " but could not be removed; what is left of it stays: " + base::os_error_text(removed.error()));
  }
  return {};
}

// Records where a move by copy stands before it goes on: `complete` once the copy is whole and on
// the disk (from then on the copy is published and the source removed, also after a kill), not
// `complete` before a copy is dropped again (a copy found after a kill is then made anew). False
// when it cannot be recorded.
using RecordCopy = std::function<bool(bool complete)>;

// Moves one folder tree, by a rename or by a copy beside the target that takes the target's name
// once complete. `copy_recorded`: a killed start had recorded the copy complete; only its end is
// left to do. Every failure leaves the source whole.
std::expected<void, int> move_tree(const std::string& from, const std::string& to, const std::string& staging,
                                   bool copy_recorded, const RecordCopy& record, const MoveHook& hook) {
  if (!copy_recorded) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return {};
    if (inside_source(from, to)) return std::unexpected(EINVAL);
    // A copy that a killed start left may be partial: it is made anew.
    if (auto cleared = remove_tree(staging, hook); !cleared) return cleared;
    if (auto parent = base::parent_path(to); parent && !parent->empty()) {
      if (auto made = base::make_dirs(*parent); !made) return made;
    }
    if (::stat(to.c_str(), &st) == 0) {
      announce(hook, "remove", to);
      if (::rmdir(to.c_str()) != 0) return std::unexpected(errno);
    }
    announce(hook, "rename", from);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // Another file system, most likely.
    CopyBuffer buf;
    auto copied = copy_tree(from, staging, hook, buf);
    if (copied) copied = sync_copy(staging);
    if (copied && !record(true)) copied = std::unexpected(EIO);
    if (!copied) {
      remove_tree(staging, hook);
      return copied;
    }
  }
  auto published = publish_copy(from, to, staging, hook);
  // The copy could not take the target's name: it goes, the source stays.
  if (!published && record(false)) remove_tree(staging, hook);
  return published;
}

enum class Outcome {
  Moved,     // both roots are at the new place
  Stayed,    // both roots are at the old place
  WikiOnly,  // the wiki is at the new place, the sources at the old one
};

// Takes the journal's move from its recorded step to its end.
Outcome run_move(MoveJournal& journal, const std::string& journal_path, const MoveHook& hook) {
  auto record = [&](MoveStep step) {
    const MoveStep before = journal.step;
    journal.step = step;
    announce(hook, "record", kStepNames[static_cast<int>(step)]);
    if (write_journal(journal_path, journal)) return true;
    journal.step = before;
    return false;
  };
  // The move of step `step` (Wiki, Sources or WikiBack); the step after it is its copy made.
  auto move = [&](MoveStep step, const std::string& from, const std::string& to) {
    const MoveStep copied = static_cast<MoveStep>(static_cast<int>(step) + 1);
    auto staging = staging_path(to, journal.token);
    if (!staging) return false;
    auto record_copy = [&](bool complete) { return record(complete ? copied : step); };
    return move_tree(from, to, *staging, journal.step == copied, record_copy, hook).has_value();
  };

  if (journal.step < MoveStep::Sources) {
    if (!move(MoveStep::Wiki, journal.from.wiki_root, journal.to.wiki_root)) return Outcome::Stayed;
    record(MoveStep::Sources);
  }
  if (journal.step == MoveStep::Sources || journal.step == MoveStep::SourcesCopied) {
    if (move(MoveStep::Sources, journal.from.sources_root, journal.to.sources_root)) return Outcome::Moved;
  }
  if (journal.step < MoveStep::WikiBack && !record(MoveStep::WikiBack)) return Outcome::WikiOnly;
  return move(MoveStep::WikiBack, journal.to.wiki_root, journal.from.wiki_root) ? Outcome::Stayed : Outcome::WikiOnly;
}

// An absolute text under the old sources root, moved under the new one.
std::string rebase(const std::string& text, const std::string& old_sources, const std::string& new_sources) {
  if (!base::is_absolute_path(text) || !base::path_lies_in(text, old_sources)) return text;
  const auto comps = base::path_components(text);
  const std::size_t skip = base::path_components(old_sources).size();
  std::string rest;
  for (std::size_t i = skip; i < comps.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += comps[i].text;
  }
  return base::lossy_utf8(rest.empty() ? new_sources : base::join_path(new_sources, rest));
}

} // namespace

std::optional<MoveJournal> parse_move_journal(std::string_view bytes) {
  auto json = base::parse_strict(bytes);
  if (!json || !json->is_object()) return std::nullopt;
  auto from = roots_of(*json, "from");
  auto to = roots_of(*json, "to");
  auto step = base::get_string(*json, "step");
  auto token = base::get_string(*json, "token");
  if (!from || !to || !step || !token) return std::nullopt;
  const auto named = std::find(std::begin(kStepNames), std::end(kStepNames), *step);
  if (named == std::end(kStepNames)) return std::nullopt;
  const bool hex = !token->empty() && std::all_of(token->begin(), token->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex) return std::nullopt;
  return MoveJournal{std::move(*from), std::move(*to), static_cast<MoveStep>(named - std::begin(kStepNames)),
                     std::move(*token)};
}

std::optional<std::string> move_journal_text(const MoveJournal& journal) {
  // A path the JSON text cannot hold exactly would send the next start elsewhere.
  for (const std::string* root : {&journal.from.wiki_root, &journal.from.sources_root, &journal.to.wiki_root,
                                  &journal.to.sources_root}) {
    if (!base::is_valid_utf8(*root)) return std::nullopt;
  }
  base::Json out = base::Json::object();
  out["from"] = roots_json(journal.from);
  out["to"] = roots_json(journal.to);
  out["step"] = kStepNames[static_cast<int>(journal.step)];
  out["token"] = journal.token;
  return base::dump_json_pretty(out, 2);
}

std::expected<void, int> copy_dir_all(std::string_view from_in, std::string_view to_in) {
  if (base::has_nul(from_in) || base::has_nul(to_in)) return std::unexpected(EINVAL);
  const std::string from(from_in);
  const std::string to(to_in);
  // The error a rename into its own sub-folder gives, before anything is written.
  if (inside_source(from, to)) return std::unexpected(EINVAL);
  CopyBuffer buf;
  return copy_tree(from, to, {}, buf);
}

std::expected<void, int> move_dir(std::string_view from_in, std::string_view to_in) {
  if (base::has_nul(from_in) || base::has_nul(to_in)) return std::unexpected(EINVAL);
  const std::string to(to_in);
  auto staging = staging_path(to, base::random_token());
  if (!staging) return std::unexpected(EINVAL);
  return move_tree(std::string(from_in), to, *staging, false, [](bool) { return true; }, {});
}

void apply_pending_move(VaultConfig& config, const std::string& journal_path, const MoveHook& hook) {
  if (!config.pending_move_from) return;
  const VaultRoots old_roots = *config.pending_move_from;
  const VaultRoots new_roots = config.roots();
  config.pending_move_from.reset();

  // A journal of another move is left from one whose outcome the settings already hold.
  std::optional<MoveJournal> journal = read_journal(journal_path);
  if (journal && (journal->from != old_roots || journal->to != new_roots)) journal.reset();
  Outcome outcome = Outcome::Stayed;
  if (journal) {
    // The move was under way when the last start ended: the new roots are no longer empty, by
    // its own doing, so it is finished rather than judged again.
    outcome = run_move(*journal, journal_path, hook);
  } else if (!relocation_problem(old_roots, new_roots)) {
    journal = MoveJournal{old_roots, new_roots, MoveStep::Wiki, base::random_token()};
    announce(hook, "record", kStepNames[0]);
    if (write_journal(journal_path, *journal)) outcome = run_move(*journal, journal_path, hook);
  }

  switch (outcome) {
    case Outcome::Moved:
      if (config.workspace) {
        config.workspace = rebase(*config.workspace, old_roots.sources_root, new_roots.sources_root);
      }
      for (std::string& entry : config.recent) entry = rebase(entry, old_roots.sources_root, new_roots.sources_root);
      return;
    case Outcome::Stayed:
      base::log::error("vault move from " + debug_text(old_roots) + " to " + debug_text(new_roots) +
                       " failed; staying at the old location");
      config.wiki_root = old_roots.wiki_root;
      config.sources_root = old_roots.sources_root;
      return;
    case Outcome::WikiOnly:
      base::log::error("vault move: Sources failed and the wiki could not be moved back; it stays at " +
                       quoted_path(new_roots.wiki_root));
      // The settings name the places where the two folders really are.
      config.wiki_root = new_roots.wiki_root;
      config.sources_root = old_roots.sources_root;
      return;
  }
}

void finish_move(const std::string& journal_path) {
  if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT) {
    // Harmless once the settings are saved: a journal that names another move than the settings
    // record is not followed.
    base::log::warn("vault move: the journal " + quoted_path(journal_path) + " cannot be removed: " +
                    base::last_os_error_text());
  }
}

} // namespace lunso::vault
