/*
 * Reads, stamps, writes and cleans up page files under a wiki root. The functions that take a
 * VaultState fetch the root through wiki_root_of and hand it to those that take a path, so disk
 * work does not run under the registry lock. Names pass plain_id before a path is built from them,
 * so each adds exactly one component below the root. The batch functions push one result per input
 * pair, in input order, so callers can match them by index and one bad entry does not stop the
 * rest.
 */
#include "desktop/vault/wiki.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"
#include "base/text.h"
#include "desktop/storage/atomic.h"
#include "base/files.h"

namespace lunso::vault {
namespace {

// Returns a copy made before the lock is released; a reference would be read without the lock. A
// root changed afterwards does not affect a call already running.
std::string wiki_root_of(VaultState& state) {
  auto lock = state.lock();
  return state.config.wiki_root;
}

std::string page_path(std::string_view wiki_root, std::string_view tree, std::string_view id) {
  return base::join_path(base::join_path(wiki_root, tree), std::string(id) + ".md");
}

// Nanoseconds since the epoch in decimal; 0 before the epoch. 128 bits cannot overflow.
std::string nanos_text(const struct timespec& t) {
  if (t.tv_sec < 0) return "0";
  // One second and 5 nanoseconds give 1000000005. The loop below finds the lowest digit first, so
  // it inserts at the front.
  unsigned __int128 v = static_cast<unsigned __int128>(t.tv_sec) * 1000000000u + static_cast<unsigned>(t.tv_nsec);
  // The loop writes no digit for zero, so zero needs its own answer.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

} // namespace

bool plain_id(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The length 4 is given because the list ends in a NUL, where a plain C string would stop.
  return name.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

std::string page_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::string text = base::lossy_utf8(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips the CR only when an LF follows, so a lone CR stays: CR CR LF becomes CR LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::vector<std::optional<std::string>> read_pages(std::string_view wiki_root, const std::vector<PagePair>& pages) {
  std::vector<std::optional<std::string>> out;
  out.reserve(pages.size());
  for (const auto& [tree, id] : pages) {
    if (!plain_id(tree) || !plain_id(id)) {
      out.emplace_back(std::string());
      continue;
    }
    auto bytes = base::read_file(page_path(wiki_root, tree, id));
    if (bytes) {
      out.emplace_back(page_text(*bytes));
    } else if (bytes.error() == ENOENT) {
      out.emplace_back(std::string());
    } else {
      // Keeps a failed read, such as a denied one, apart from a missing page, which reads as empty
      // text.
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::vector<std::optional<std::string>> stat_pages(std::string_view wiki_root, const std::vector<PagePair>& pages) {
  std::vector<std::optional<std::string>> out;
  out.reserve(pages.size());
  for (const auto& [tree, id] : pages) {
    if (!plain_id(tree) || !plain_id(id)) {
      out.emplace_back(std::string());
      continue;
    }
    struct stat st {};
    if (::stat(page_path(wiki_root, tree, id).c_str(), &st) == 0) {
      out.emplace_back(nanos_text(st.st_mtim) + ":" + std::to_string(st.st_size));
    } else if (errno == ENOENT) {
      out.emplace_back(std::string());
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::vector<bool> remove_temps(std::string_view wiki_root, const std::vector<PagePair>& temps) {
  std::vector<bool> out;
  out.reserve(temps.size());
  for (const auto& [tree, name] : temps) {
    if (!plain_id(tree) || !plain_id(name) || !name.ends_with(".restore-tmp")) {
      out.push_back(false);
      continue;
    }
    const std::string path = base::join_path(base::join_path(wiki_root, tree), name);
    struct stat st {};
    // lstat judges the entry itself, so a link to a folder counts as a link, and unlink removes
    // the link, not its target.
    if (::lstat(path.c_str(), &st) != 0) {
      out.push_back(errno == ENOENT);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      out.push_back(false);
      continue;
    }
    if (::unlink(path.c_str()) == 0) {
      out.push_back(true);
      continue;
    }
    // Another process may have removed the entry between the check and unlink, so a second look
    // decides.
    out.push_back(::lstat(path.c_str(), &st) != 0);
  }
  return out;
}

std::expected<void, std::string> write_page(std::string_view wiki_root, std::string_view tree, std::string_view id,
                                            std::string_view text) {
  if (!plain_id(tree) || !plain_id(id)) {
    return std::unexpected("not a page file: " + std::string(tree) + "/" + std::string(id));
  }
  const std::string path = page_path(wiki_root, tree, id);
  auto written = atomic::write_with(path, text, atomic::Access::Shared);
  if (!written) return std::unexpected(base::lossy_utf8(path) + ": " + written.error().message);
  return {};
}

std::vector<std::optional<std::string>> read_wiki_pages(VaultState& state, const std::vector<PagePair>& pages) {
  return read_pages(wiki_root_of(state), pages);
}

std::vector<std::optional<std::string>> stat_wiki_pages(VaultState& state, const std::vector<PagePair>& pages) {
  return stat_pages(wiki_root_of(state), pages);
}

std::vector<bool> remove_restore_temps(VaultState& state, const std::vector<PagePair>& temps) {
  return remove_temps(wiki_root_of(state), temps);
}

std::expected<void, std::string> write_wiki_page(VaultState& state, std::string_view tree, std::string_view id,
                                                 std::string_view text) {
  return write_page(wiki_root_of(state), tree, id, text);
}

} // namespace lunso::vault
