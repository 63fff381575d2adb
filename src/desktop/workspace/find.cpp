#include "desktop/workspace/find.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "desktop/workspace/resolve.h"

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

// Room for the entries of one step of a folder's listing.
constexpr std::size_t kListingBytes = 32768;

// `name` lowercased by the full Unicode mapping, in `out` when it holds more than ASCII: a view
// of the lowercased text.
std::string_view lowered(std::string_view name, std::string& out) {
  out.resize(name.size());
  unsigned char seen = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    seen |= static_cast<unsigned char>(name[i]);
    out[i] = base::ascii_lower(name[i]);
  }
  if (seen >= 0x80) out = base::to_lower(name);
  return out;
}

// Whether `needle` (not empty) occurs in the short text `hay`.
bool contains(std::string_view hay, std::string_view needle) {
  const std::size_t m = needle.size();
  if (m > hay.size()) return false;
  const char* at = hay.data();
  const char* const last = hay.data() + (hay.size() - m);
  while (at <= last) {
    at = static_cast<const char*>(std::memchr(at, needle[0], static_cast<std::size_t>(last - at) + 1));
    if (at == nullptr) return false;
    if (std::memcmp(at + 1, needle.data() + 1, m - 1) == 0) return true;
    ++at;
  }
  return false;
}

// The forms of a request, as names and paths are tested against them.
class Forms {
 public:
  explicit Forms(std::span<const std::string> forms) {
    for (const std::string& form : forms) {
      // A lowercased text holds no ASCII capital: such a form matches nothing.
      if (std::any_of(form.begin(), form.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
      m_forms.push_back(form);
      if (form.find('/') != std::string_view::npos) m_across.push_back(form);
    }
  }
  bool in(std::string_view lowered) const {
    return std::any_of(m_forms.begin(), m_forms.end(), [&](std::string_view f) { return contains(lowered, f); });
  }
  // Whether the path `folder` "/" `name` (both lowercased) holds a form that no part of it
  // holds alone: one that reaches over the "/" between them.
  bool across(std::string_view folder, std::string_view name, std::string& scratch) const {
    if (m_across.empty() || folder.empty()) return false;
    scratch.assign(folder);
    scratch.push_back('/');
    scratch.append(name);
    return std::any_of(m_across.begin(), m_across.end(), [&](std::string_view f) { return contains(scratch, f); });
  }

 private:
  std::vector<std::string_view> m_forms;
  std::vector<std::string_view> m_across;  // those holding a "/"
};

// Calls `each(name, listed type)` for the entries of the folder open as `fd`, in the order the
// system lists them, until it answers false; read straight into `buffer` (kListingBytes), with
// none of a directory stream's set-up calls. False when `each` stopped it.
template <typename Each>
bool each_entry(int fd, char* buffer, Each&& each) {
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, kListingBytes);
    if (got <= 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (!each(entry->d_name, entry->d_type)) return false;
    }
  }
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

FileList find_files(const std::string& root, std::span<const std::string> raw_forms, std::size_t limit,
                   const FindRequest& request) {
  struct Folder {
    std::string rel;
    std::string lower_rel;
  };
  const Forms forms(raw_forms);
  std::deque<Folder> queue;
  queue.push_back({std::string(), std::string()});
  // Every folder is opened below the root as opened here (none when it cannot be).
  auto start = open_resolved(root, "", O_PATH);
  const auto buffer = std::make_unique_for_overwrite<char[]>(kListingBytes);
  std::vector<Entry> name_hits;
  std::vector<Entry> path_hits;
  std::string lower_name;
  std::string scratch;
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

    const base::Fd listed = start ? open_walked_folder_fd(start->get(), folder.rel) : base::Fd();
    if (!listed) continue;
    // Lowercasing goes character by character, so the lowercased path of a file is the folder's
    // lowercased path, "/" and its lowercased name: a form in the folder's path makes every file
    // of it a path hit, and any other form in the path reaches over that "/".
    const bool folder_holds = !folder.lower_rel.empty() && forms.in(folder.lower_rel);
    auto rel_of = [&](std::string_view name) {
      return folder.rel.empty() ? std::string(name) : folder.rel + "/" + std::string(name);
    };
    const bool went_on = each_entry(listed.get(), buffer.get(), [&](const char* entry_name, unsigned char listed_type) {
      const auto known = walked_entry_type(listed.get(), entry_name, listed_type);
      if (!known) return true;
      const std::string_view name(entry_name);
      if (*known == DT_REG) {
        const std::string_view lower = lowered(name, lower_name);
        if (forms.in(lower)) {
          name_hits.push_back({std::string(name), rel_of(name), false, modified_ms(listed.get(), entry_name)});
          // The name hits are all there are room for: the walk ends here.
          return name_hits.size() < limit;
        }
        if (path_hits.size() >= limit) return true;
        if (folder_holds || forms.across(folder.lower_rel, lower, scratch)) {
          path_hits.push_back({std::string(name), rel_of(name), false, modified_ms(listed.get(), entry_name)});
        }
      } else if (*known == DT_DIR) {
        Folder sub;
        sub.rel = rel_of(name);
        const std::string_view lower = lowered(name, lower_name);
        sub.lower_rel = folder.lower_rel.empty() ? std::string(lower) : folder.lower_rel + "/" + std::string(lower);
        queue.push_back(std::move(sub));
      }
      return true;
    });
    if (!went_on) return finish(false);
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
