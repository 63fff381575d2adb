#include "desktop/workspace/attachments.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/workspace/write.h"

namespace lunso::workspace {
namespace {

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The state of one `attach_pending` run: the byte counts and the progress clock.
class Copier {
 public:
  // `started`: when the progress clock was started, by the same clock.
  Copier(int dir_fd, const AttachHooks& hooks, std::uint64_t total, std::uint64_t started)
      : m_dir(dir_fd), m_hooks(hooks), m_total(total), m_started(started) {}

  std::uint64_t now() const { return m_hooks.clock ? m_hooks.clock() : steady_ns(); }
  void add_done(std::uint64_t bytes) { m_done += bytes; }

  // Copies `source` in under `final_name` (replacing a regular file of that name only when
  // `replacing`, else under the next free name when it was taken meanwhile); answers the name it
  // got, or nothing when the copy failed, leaving nothing behind.
  std::optional<std::string> copy(const std::string& source, const std::string& source_name,
                                  const std::string& final_name, bool replacing) {
    UniqueFd in(open_source(source));
    if (!in) return std::nullopt;
    std::uint64_t this_file = 0;
    auto placed = write_new_file(
        m_dir, final_name, 0666, replacing ? Naming::Replace : Naming::Free, [&](int out) -> std::expected<void, int> {
          auto copied = copy_stream(in.get(), out, std::numeric_limits<std::uint64_t>::max(), [&](std::uint64_t chunk) {
            this_file += chunk;
            const std::uint64_t t = now();
            if (t - m_started < kProgressInterval) return;
            m_started = t;
            if (m_hooks.progress) m_hooks.progress({source_name, m_done + this_file, m_total});
          });
          if (!copied) return std::unexpected(copied.error());
          return {};
        });
    if (!placed) return std::nullopt;
    return std::move(*placed);
  }

 private:
  int m_dir;
  const AttachHooks& m_hooks;
  std::uint64_t m_total;
  std::uint64_t m_done = 0;
  std::uint64_t m_started;
};

bool same_file(const std::string& a, const std::string& b) {
  auto ca = base::canonicalize(a);
  auto cb = base::canonicalize(b);
  return ca && cb && *ca == *cb;
}

// Copies the taken paths into the open "Attachments" folder; every look at what is there is made
// in that folder, not by its path.
ImportReport attach_into(const OpenFolder& folder, const std::vector<std::string>& taken, OnConflict choice,
                         const AttachHooks& hooks, std::uint64_t started) {
  const int dir_fd = folder.fd.get();
  std::uint64_t total = 0;
  for (const std::string& path : taken) {
    struct stat st {};
    if (!base::has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  Copier copier(dir_fd, hooks, total, started);
  std::vector<std::string> copied;
  std::vector<std::string> skipped;
  for (const std::string& path : taken) {
    auto name = utf8_name(path);
    // A pasted file is the user's own content, not a path that came along: it is named in the
    // report whatever becomes of it.
    const bool staged = is_staged(path);
    if (!name || base::has_nul(path)) continue;
    struct stat own {};
    if (name->front() == '.' || ::lstat(path.c_str(), &own) != 0) {
      if (staged) skipped.push_back(*name);
      continue;
    }
    if (!S_ISREG(own.st_mode)) {
      skipped.push_back(*name);
      continue;
    }
    std::optional<std::string> final_name;  // none: nothing to copy
    bool replacing = false;
    if (!exists_at(dir_fd, *name)) {
      final_name = *name;
    } else if (same_file(path, base::join_path(folder.path, *name)) || choice == OnConflict::UseExisting) {
      // The file already is that attachment, or the existing entry stands for it.
    } else {
      struct stat dest_own {};
      replacing = choice == OnConflict::Replace &&
                  ::fstatat(dir_fd, name->c_str(), &dest_own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(dest_own.st_mode);
      final_name = replacing ? *name : free_name_at(dir_fd, *name);
    }
    if (!final_name) {
      copied.push_back(*name);
    } else if (auto placed = copier.copy(path, *name, *final_name, replacing)) {
      copied.push_back(std::move(*placed));
    } else {
      skipped.push_back(*name);
    }
    copier.add_done(static_cast<std::uint64_t>(own.st_size));
  }
  return ImportReport{attach_paths(copied), std::move(skipped)};
}

} // namespace

void PendingAttachments::replace(std::vector<std::string> list) {
  auto held = lock();
  paths.swap(list);
  release_held(list);
}

std::vector<std::string> PendingAttachments::take() {
  auto held = lock();
  std::vector<std::string> out;
  out.swap(paths);
  return out;
}

void PendingAttachments::release(const std::vector<std::string>& taken) {
  auto held = lock();
  release_held(taken);
}

void PendingAttachments::release_held(const std::vector<std::string>& taken) {
  const std::string staging = paste_staging();
  const std::size_t depth = base::path_components(staging).size();
  // Entered without following a link anywhere: only what lies in our own folder is removed.
  UniqueFd top(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return;
  for (const std::string& path : taken) {
    if (!is_staged(path) || std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
    std::vector<std::string> below;  // the batch folder, the index folder, the file
    const auto components = base::path_components(path);
    for (std::size_t i = depth; i < components.size(); ++i) below.emplace_back(components[i].text);
    std::vector<UniqueFd> folders;
    int at = top.get();
    for (std::size_t i = 0; i + 1 < below.size(); ++i) {
      UniqueFd next(::openat(at, below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) break;
      at = next.get();
      folders.push_back(std::move(next));
    }
    if (below.empty() || folders.size() + 1 != below.size()) continue;
    // A staged file is never a link; one put in its place is removed as itself.
    ::unlinkat(at, below.back().c_str(), 0);
    // The folders it leaves empty, innermost first; one that still holds something stays.
    for (std::size_t i = folders.size(); i-- > 0;) {
      const int parent = i == 0 ? top.get() : folders[i - 1].get();
      if (::unlinkat(parent, below[i].c_str(), AT_REMOVEDIR) != 0) break;
    }
  }
  // The staging folder itself once nothing is left in it.
  ::rmdir(staging.c_str());
}

base::Json to_json(const AttachCheck& check) {
  base::Json out = base::Json::object();
  out["count"] = check.count;
  out["conflicts"] = check.conflicts;
  out["folders"] = check.folders;
  out["tooLarge"] = check.too_large;
  return out;
}

base::Json to_json(const AttachProgress& progress) {
  base::Json out = base::Json::object();
  out["name"] = progress.name;
  out["done"] = progress.done;
  out["total"] = progress.total;
  return out;
}

std::optional<OnConflict> parse_on_conflict(std::string_view text) {
  if (text == "replace") return OnConflict::Replace;
  if (text == "keepBoth") return OnConflict::KeepBoth;
  if (text == "useExisting") return OnConflict::UseExisting;
  if (text == "cancel") return OnConflict::Cancel;
  return std::nullopt;
}

std::string paste_staging() { return base::join_path(base::temp_dir(), "lunso-paste-" + std::to_string(::getpid())); }

bool is_staged(std::string_view path) {
  if (base::has_nul(path) || !base::path_lies_in(path, paste_staging()) || base::same_components(path, paste_staging())) {
    return false;
  }
  // Staged paths are made here, plainly; one that climbs back out is not one of them.
  const auto components = base::path_components(path);
  return std::none_of(components.begin(), components.end(),
                      [](const base::PathComponent& c) { return c.kind == base::PathComponentKind::Parent; });
}

Result<OpenFolder> attachments_dir(std::string_view root) { return top_folder(root, kAttachmentsFolder); }

AttachCheck take_attachable(std::string_view root, const std::vector<std::string>& candidates,
                            PendingAttachments& pending) {
  AttachCheck check;
  std::vector<std::string> attachable;
  for (const std::string& candidate : candidates) {
    struct stat st {};
    // What cannot be examined now is still attachable; `attach_pending` leaves it out later.
    if (base::has_nul(candidate) || ::stat(candidate.c_str(), &st) != 0) {
      attachable.push_back(candidate);
    } else if (S_ISDIR(st.st_mode)) {
      check.folders.push_back(lossy_name(candidate));
    } else if (static_cast<std::uint64_t>(st.st_size) <= kAttachLimit) {
      attachable.push_back(candidate);
    } else {
      check.too_large.push_back(lossy_name(candidate));
    }
  }
  const std::string folder = base::join_path(root, kAttachmentsFolder);
  for (const std::string& path : attachable) {
    auto name = utf8_name(path);
    if (!name || base::has_nul(*name) || base::has_nul(folder)) continue;
    struct stat st {};
    if (::stat(base::join_path(folder, *name).c_str(), &st) == 0) check.conflicts.push_back(*name);
  }
  check.count = attachable.size();
  pending.replace(std::move(attachable));
  return check;
}

bool names_the_files(std::string_view text, const std::vector<std::string>& files) {
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = base::trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    any = true;
    bool named = false;
    for (const std::string& file : files) {
      if (piece == file || piece == base::file_name(file)) {
        named = true;
        break;
      }
    }
    if (!named) return false;
  }
  return any;
}

std::vector<std::string> attach_paths(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(std::string(kAttachmentsFolder) + "/" + name);
  return out;
}

Result<AttachCheck> check_attachments(vault::VaultState& vault, PendingAttachments& pending) {
  std::vector<std::string> taken = pending.take();
  auto root = workspace_root(vault);
  Result<AttachCheck> answer =
      root ? Result<AttachCheck>(take_attachable(*root, taken, pending)) : std::unexpected(std::move(root.error()));
  // Staged files that are no longer pending (no workspace, or set aside by the check) go.
  pending.release(taken);
  return answer;
}

Result<AttachCheck> attach_dropped(vault::VaultState& vault, Drops& drops, PendingAttachments& pending,
                                   const std::vector<std::string>& paths) {
  const std::vector<std::string> selected = select_dropped(drops.take(), paths);
  if (selected.empty()) return fail("nothingDropped");
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return take_attachable(*root, selected, pending);
}

Result<std::optional<AttachCheck>> attach_clipboard(vault::VaultState& vault, ClipboardFiles& clipboard,
                                                    PendingAttachments& pending,
                                                    const std::optional<std::string>& text) {
  const std::vector<std::string> files = clipboard.clipboard_files();
  if (files.empty()) return std::optional<AttachCheck>();
  if (text && !names_the_files(*text, files)) return std::optional<AttachCheck>();
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  return take_attachable(*root, files, pending);
}

Result<std::optional<AttachCheck>> pick_attachments(vault::VaultState& vault, FilePicker& picker,
                                                    PendingAttachments& pending) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  auto picked = picker.pick_files(std::nullopt);
  if (!picked) return std::optional<AttachCheck>();
  std::vector<std::string> local;
  for (auto& entry : *picked) {
    if (entry) local.push_back(std::move(*entry));
  }
  return take_attachable(*root, local, pending);
}

Result<ImportReport> attach_pending(vault::VaultState& vault, PendingAttachments& pending, OnConflict choice,
                                    const AttachHooks& hooks) {
  const std::vector<std::string> taken = pending.take();
  const std::uint64_t started = hooks.clock ? hooks.clock() : steady_ns();
  auto root = workspace_root(vault);
  Result<ImportReport> answer = ImportReport{};
  if (!root) {
    answer = std::unexpected(std::move(root.error()));
  } else if (choice != OnConflict::Cancel) {
    auto folder = attachments_dir(*root);
    if (!folder) {
      answer = std::unexpected(std::move(folder.error()));
    } else {
      answer = attach_into(*folder, taken, choice, hooks, started);
    }
  }
  // Only the staged files this run took: a batch pasted meanwhile stays for its own attach.
  pending.release(taken);
  return answer;
}

} // namespace lunso::workspace
