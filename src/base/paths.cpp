/*
 * Splits, compares and rebuilds paths as byte strings, and in a few functions asks the disk. The
 * component split is the base: comparison, parent, file name and the search for an existing
 * ancestor work on its list, whose views point into the caller's path and so must not outlive it.
 * Because they are views, a component's address also gives its offset in the path, which lets a
 * prefix be cut without rebuilding it. Text with a NUL byte is turned away before realpath or
 * mkdir sees it.
 */
#include "base/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace lunso::base {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::expected<void, int> check_no_nul(std::string_view path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  return {};
}

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({PathComponentKind::Root, path.substr(0, 1)});
    i = 1;
  }
  const bool relative = out.empty();
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part.empty()) {
      // doubled or trailing separator
    } else if (part == ".") {
      // Only a leading "." of a relative path is kept: "./a" and "a" are told apart.
      if (relative && i == 0) out.push_back({PathComponentKind::Current, part});
    } else if (part == "..") {
      out.push_back({PathComponentKind::Parent, part});
    } else {
      out.push_back({PathComponentKind::Normal, part});
    }
    // Steps over the separator; after the last part this lies past the end, which stops the loop.
    i = end + 1;
  }
  return out;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool same_components(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool path_lies_in(std::string_view path, std::string_view base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Kind and text must both match, so "a/b" does not lie in "/a": its first component is Normal,
    // not Root.
    if (!(p[i] == b[i])) return false;
  }
  return true;
}

std::string join_path(std::string_view left, std::string_view right) {
  if (is_absolute_path(right) || left.empty()) return std::string(right);
  std::string out(left);
  if (out.back() != '/') out += '/';
  out += right;
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  const auto comps = path_components(path);
  if (comps.empty() || comps.back().kind == PathComponentKind::Root) return std::nullopt;
  if (comps.size() == 1) return std::string();
  const std::string_view before = comps[comps.size() - 2].text;
  // For "/a//b" the component before the last is "a" at offset 1 with length 1, so the cut is at 2
  // and gives "/a".
  const std::size_t end = static_cast<std::size_t>(before.data() - path.data()) + before.size();
  return std::string(path.substr(0, end));
}

std::optional<std::string> file_name(std::string_view path) {
  const auto comps = path_components(path);
  if (comps.empty() || comps.back().kind != PathComponentKind::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

NameParts split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".." needs its own test: its last "." is at 1, which would otherwise split it into "." and an
  // empty extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<std::string> path_extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).extension;
}

std::expected<std::string, int> canonicalize(std::string_view path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  const std::string owned(path);
  errno = 0;
  // Given a null buffer, realpath allocates the result with malloc, hence the release through
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(owned.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno != 0 ? errno : ENOENT);
  return std::string(resolved.get());
}

std::string canonicalize_existing(std::string_view path) {
  const std::vector<PathComponent> comps = path_components(path);
  // Tries the whole path first, then drops one component at a time; any failure, not only a
  // missing file, moves on to the shorter prefix.
  for (std::size_t keep = comps.size(); keep > 0; --keep) {
    const PathComponent& last = comps[keep - 1];
    const std::size_t end = static_cast<std::size_t>(last.text.data() - path.data()) + last.text.size();
    auto canonical = canonicalize(path.substr(0, end));
    if (!canonical) continue;
    std::string out = std::move(*canonical);
    for (std::size_t i = keep; i < comps.size(); ++i) out = join_path(out, comps[i].text);
    return out;
  }
  return std::string(path);
}

void create_folders(std::string_view path, unsigned mode) {
  if (has_nul(path)) return;
  const std::string text(path);
  // Starts at 1 so that a leading "/" does not yield an empty prefix. "/a//b" makes "/a" at 2,
  // skips 3 and makes "/a//b" at 5.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (text[i - 1] == '/') continue;
      ::mkdir(text.substr(0, i).c_str(), static_cast<mode_t>(mode));
    }
  }
}

} // namespace lunso::base
