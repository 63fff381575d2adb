#include "desktop/workspace/attachments.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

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

// Moves the finished temporary file to a free name without replacing anything: a name taken
// after it was chosen (or held by a dangling link) moves on to the next free one.
std::expected<std::string, int> rename_to_free(int dir_fd, const std::string& temp, const std::string& name) {
  return walk_free_name(dir_fd, name, [&](const std::string& candidate) {
    auto renamed = base::rename_new_at(dir_fd, temp.c_str(), dir_fd, candidate.c_str());
    return renamed ? 0 : renamed.error();
  });
}

// Temporary names depend only on the final name, so two attach runs at once (a drop while a
// large copy runs) could remove or rename each other's half-written file and report the wrong
// content as attached: the copies of the process take turns.
std::mutex g_part_files;

// The state of one `attach_pending` run: the byte counts and the progress clock.
class Copier {
 public:
  // `started`: when the progress clock was started, by the same clock.
  Copier(int dir_fd, const AttachHooks& hooks, std::uint64_t total, std::uint64_t started)
      : m_dir(dir_fd), m_hooks(hooks), m_total(total), m_started(started) {}

  std::uint64_t now() const { return m_hooks.clock ? m_hooks.clock() : steady_ns(); }
  void add_done(std::uint64_t bytes) { m_done += bytes; }

  // Copies `source` in under `final_name` (replacing a regular file of that name only when
  // `replacing`); answers the name it got, or nothing when the copy failed, leaving no
  // temporary file behind.
  std::optional<std::string> copy(const std::string& source, const std::string& source_name,
                                  const std::string& final_name, bool replacing) {
    std::lock_guard turn(g_part_files);
    const std::string temp = "." + final_name + ".lunso-part";
    // A stale entry of that name is removed as itself (never followed); a folder there stays
    // and makes the exclusive creation below fail.
    ::unlinkat(m_dir, temp.c_str(), 0);
    UniqueFd in(open_source(source));
    if (!in) return std::nullopt;
    UniqueFd out(::openat(m_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return std::nullopt;
    std::uint64_t this_file = 0;
    const auto copied = copy_stream(in.get(), out.get(), std::numeric_limits<std::uint64_t>::max(),
                                    [&](std::uint64_t chunk) {
                                      this_file += chunk;
                                      const std::uint64_t t = now();
                                      if (t - m_started < kProgressInterval) return;
                                      m_started = t;
                                      if (m_hooks.progress) m_hooks.progress({source_name, m_done + this_file, m_total});
                                    });
    const bool closed = out.close();
    in.reset();
    std::optional<std::string> placed;
    if (copied && closed) {
      if (replacing) {
        if (::renameat(m_dir, temp.c_str(), m_dir, final_name.c_str()) == 0) placed = final_name;
      } else if (auto name = rename_to_free(m_dir, temp, final_name)) {
        placed = std::move(*name);
      }
    }
    if (!placed) ::unlinkat(m_dir, temp.c_str(), 0);
    return placed;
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
    if (!name || name->front() == '.' || base::has_nul(path)) continue;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) continue;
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
  paths = std::move(list);
}

std::vector<std::string> PendingAttachments::take() {
  auto held = lock();
  std::vector<std::string> out;
  out.swap(paths);
  return out;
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
  if (!root) return std::unexpected(std::move(root.error()));
  return take_attachable(*root, taken, pending);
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
  if (!root) return std::unexpected(std::move(root.error()));  // the staging folder stays

  Result<ImportReport> answer = ImportReport{};
  if (choice != OnConflict::Cancel) {
    auto folder = attachments_dir(*root);
    if (!folder) {
      answer = std::unexpected(std::move(folder.error()));
    } else {
      answer = attach_into(*folder, taken, choice, hooks, started);
    }
  }
  remove_tree(paste_staging());
  return answer;
}

} // namespace lunso::workspace
