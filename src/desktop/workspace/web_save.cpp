#include "desktop/workspace/web_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "desktop/vault/rules.h"
#include "desktop/workspace/import.h"

namespace lunso::workspace {
namespace {

bool replaced_in_title(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return base::is_control(c);
  }
}

std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

} // namespace

std::string page_file_name(std::string_view title, std::string_view extension) {
  std::u32string chars = base::decode_utf8(title);
  for (char32_t& c : chars) {
    if (replaced_in_title(c)) c = U' ';
  }
  const std::string collapsed = base::collapse_white_space(base::encode_utf8(chars));
  std::string_view base_name = base::take_chars(collapsed, 80);
  base_name = base::trim(trim_dots(base::trim(base_name)));
  // Eighty characters of four bytes each exceed what a file name may hold, and such a page could
  // never be saved: the name is cut further, leaving room for the counter of a free name.
  while (!base_name.empty() && base_name.size() + 1 + extension.size() > kPageNameBytes) {
    base_name = base::take_chars(base_name, base::count_chars(base_name) - 1);
    base_name = base::trim(trim_dots(base::trim(base_name)));
  }
  const std::string stem = base_name.empty() ? std::string(kDefaultPageName) : std::string(base_name);
  const std::string candidate = stem + "." + std::string(extension);
  if (auto accepted = vault::check_workspace_name(candidate)) return std::move(*accepted);
  return std::string(kDefaultPageName) + "." + std::string(extension);
}

Result<std::string> save_web_page(vault::VaultState& vault, std::string_view title, std::string_view extension,
                                  std::span<const unsigned char> bytes) {
  auto root = workspace_root(vault);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folder = top_folder(*root, kPagesFolder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Written whole under a hidden name first, then given a free name without replacing anything:
  // an earlier page, or whatever a dangling link points at, is never written over, and no page
  // cut short ever shows under its real name.
  auto made = write_new_file(folder->fd.get(), page_file_name(title, extension), 0666, Naming::Free,
                             [&](int out) { return base::write_fully(out, bytes.data(), bytes.size()); });
  if (!made) return fail("notFound");
  return std::string(kPagesFolder) + "/" + *made;
}

} // namespace lunso::workspace
