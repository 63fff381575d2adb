#include "desktop/workspace/find.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "base/text.h"
#include "desktop/workspace/paths.h"

namespace lunso::workspace {
namespace {

struct FindRegistry {
  std::atomic<std::uint64_t> sequence{0};
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> latest;  // entries are never removed
};

FindRegistry& registry() {
  static FindRegistry instance;
  return instance;
}

// The text lowercased by the full Unicode mapping into `out`, without allocating for ASCII.
void lower_into(std::string_view text, std::string& out) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out = base::to_lower(text);
    return;
  }
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = base::ascii_lower(text[i]);
}

bool holds_any(std::string_view hay, std::span<const std::string> forms) {
  for (const std::string& form : forms) {
    if (form.size() <= hay.size() && ::memmem(hay.data(), hay.size(), form.data(), form.size()) != nullptr) return true;
  }
  return false;
}

} // namespace

std::uint64_t register_find(std::string_view window_label) {
  FindRegistry& r = registry();
  const std::uint64_t number = r.sequence.fetch_add(1) + 1;
  std::lock_guard lock(r.mutex);
  auto it = r.latest.find(window_label);
  if (it == r.latest.end()) r.latest.emplace(std::string(window_label), number);
  // A later registration may have overtaken this one between the two steps: keep the newest.
  else it->second = std::max(it->second, number);
  return number;
}

bool is_newest_find(std::string_view window_label, std::uint64_t number) {
  FindRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.latest.find(window_label);
  return it != r.latest.end() && it->second == number;
}

std::vector<std::string> prepare_forms(std::span<const std::string> forms) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < forms.size() && i < kMaxFindForms; ++i) {
    const std::string_view cut = base::take_chars(forms[i], kMaxFormChars);
    if (!cut.empty()) kept.emplace_back(cut);
  }
  return kept;
}

std::size_t find_limit(std::optional<std::uint64_t> limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(kDefaultFindLimit), 1, kMaxFindLimit));
}

FileList find_files(const std::string& root, std::span<const std::string> forms, std::size_t limit,
                   const FindRequest& request) {
  struct Folder {
    std::string rel;
    std::string lower_rel;
  };
  std::deque<Folder> queue;
  queue.push_back({std::string(), std::string()});
  // Every folder is opened below the root as opened here (none when it cannot be).
  auto start = open_resolved(root, "", O_PATH);
  std::vector<Entry> name_hits;
  std::vector<Entry> path_hits;
  std::string lower_name;
  std::string lower_path;
  FileList out;

  auto finish = [&](bool truncated) {
    out.truncated = truncated;
    out.files = std::move(name_hits);
    for (Entry& file : path_hits) {
      if (out.files.size() >= limit) break;
      out.files.push_back(std::move(file));
    }
    if (out.files.size() > limit) out.files.resize(limit);
    return std::move(out);
  };

  while (!queue.empty()) {
    Folder folder = std::move(queue.front());
    queue.pop_front();
    if (FindClock::now() >= request.deadline) return finish(true);
    if (!is_newest_find(request.window_label, request.number)) return finish(true);
    if (request.before_folder) request.before_folder();

    const base::DirStream listed = start ? open_walked_folder(start->get(), folder.rel) : nullptr;
    if (!listed) continue;
    DIR* dir = listed.get();
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      const auto known = walked_entry_type(dir, entry);
      if (!known) continue;
      const unsigned char type = *known;
      if (type == DT_REG) {
        lower_into(name, lower_name);
        if (holds_any(lower_name, forms)) {
          std::string rel = folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name);
          name_hits.push_back({std::string(name), std::move(rel), false, modified_ms(::dirfd(dir), entry->d_name)});
          if (name_hits.size() >= limit) return finish(false);
          continue;
        }
        if (path_hits.size() >= limit) continue;
        // Lowercasing goes character by character, so the folder's lowercased path and the
        // lowercased name make the lowercased path.
        lower_path.assign(folder.lower_rel);
        if (!lower_path.empty()) lower_path.push_back('/');
        lower_path.append(lower_name);
        if (holds_any(lower_path, forms)) {
          std::string rel = folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name);
          path_hits.push_back({std::string(name), std::move(rel), false, modified_ms(::dirfd(dir), entry->d_name)});
        }
      } else if (type == DT_DIR) {
        Folder sub;
        sub.rel = folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name);
        lower_into(name, lower_name);
        sub.lower_rel = folder.lower_rel.empty() ? lower_name : folder.lower_rel + "/" + lower_name;
        queue.push_back(std::move(sub));
      }
    }
  }
  return finish(false);
}

std::expected<FileList, std::string> find_workspace_files(vault::VaultState& vault, std::string_view window_label,
                                                            std::span<const std::string> raw_forms,
                                                            std::optional<std::uint64_t> limit) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  FindRequest request;
  request.window_label = std::string(window_label);
  request.number = register_find(window_label);
  const std::vector<std::string> forms = prepare_forms(raw_forms);
  const std::size_t cap = find_limit(limit);
  request.deadline = FindClock::now() + kFindTime;
  if (forms.empty()) return FileList{};
  return find_files(*root, forms, cap, request);
}

} // namespace lunso::workspace
