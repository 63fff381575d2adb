/*
 * Reads this process's own argument list back from procfs and starts other programs detached from
 * it.
 */
#include "shell/process.h"

#include <fstream>
#include <iterator>

#include "base/child_process.h"

namespace lunso::shell {

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments keep their
  // place, and the final NUL adds none. An unreadable file gives an empty list.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::expected<void, int> spawn_detached(const std::string& path, const std::vector<std::string>& argv,
                                        DetachedOptions options) {
  base::ChildSpec cmd;
  cmd.program = path;
  cmd.argv = argv;
  cmd.detached = true;
  cmd.new_group = options.own_group;
  const base::Stdio streams = options.null_streams ? base::Stdio::Null : base::Stdio::Inherit;
  cmd.in = cmd.out = cmd.err = streams;
  auto child = base::spawn(cmd);
  // The caller learns only whether the spawn failed; the child's handle ends here.
  if (!child) return std::unexpected(child.error());
  return {};
}

} // namespace lunso::shell
