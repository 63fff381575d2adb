#include "desktop/os/linux/update/update_linux.h"

#include <sys/wait.h>

#include <cstring>

#include "base/child_process.h"
#include "base/executable.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "shell/process.h"

extern char** environ;

namespace lunso::os {

namespace {

// The packager's record: a fixed-size field in a section of its own, so that the packaging
// step can set it in the staged copy with objcopy without relinking. Read through a volatile
// so the compiler never folds the value it sees at build time.
constexpr std::size_t kKindSize = 16;
extern "C" {
[[gnu::section(".lunso_package"), gnu::used]] volatile const char lunso_package_kind[kKindSize] = "none";
}

// The query's listing is one path per line; a package lists few enough that this never
// matters, but the output of an unknown program is not read without bound.
constexpr std::size_t kMaxListing = 64 * 1024 * 1024;

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

} // namespace

std::string_view package_kind() {
  static const std::string kind = [] {
    std::string out;
    for (std::size_t i = 0; i < kKindSize && lunso_package_kind[i] != '\0'; ++i) out.push_back(lunso_package_kind[i]);
    return out;
  }();
  return kind;
}

bool lists_file(std::string_view path, std::string_view listing) {
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    std::string_view line = listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == path) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> find_deb_install(const DebProbe& probe) {
  if (probe.package_kind != "deb") return std::nullopt;
  if (!probe.executable) return std::nullopt;
  const std::string& exe = *probe.executable;
  auto parent = base::parent_path(exe);
  if (!parent || !base::same_components(*parent, "/usr/bin")) return std::nullopt;
  auto name = base::file_name(exe);
  if (!name || !base::is_valid_utf8(*name) || !base::is_valid_utf8(exe)) return std::nullopt;

  base::ChildSpec cmd;
  cmd.program = "dpkg-query";
  cmd.argv = {"dpkg-query", "-L", "--", *name};
  std::vector<std::string> env = probe.env ? *probe.env : own_environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("LC_ALL="); });
  env.push_back("LC_ALL=C");
  cmd.env = std::move(env);
  cmd.in = base::Stdio::Null;
  cmd.out = base::Stdio::Pipe;
  cmd.err = base::Stdio::Null;
  auto run = base::run_to_end(cmd, kMaxListing);
  if (!run) return std::nullopt;
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return std::nullopt;
  if (!lists_file(exe, base::lossy_utf8(run->out))) return std::nullopt;
  base::log::info("[update] " + exe + " is installed by the package " + *name);
  return exe;
}

std::optional<std::string> find_deb_install() {
  // An unpackaged build asks nothing of the system.
  if (package_kind() != "deb") return std::nullopt;
  auto exe = base::current_executable();
  return find_deb_install(DebProbe{package_kind(), exe ? std::optional<std::string>(std::move(*exe)) : std::nullopt, std::nullopt});
}

const std::optional<std::string>& installed() {
  static const std::optional<std::string> value = find_deb_install();
  return value;
}

} // namespace lunso::os
