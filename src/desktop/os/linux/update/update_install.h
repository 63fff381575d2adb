#pragma once
// Installing a verified package with the system's package manager under administrator rights,
// and the restart script that starts the new version once this instance has let go.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "desktop/update/update.h"
#include "shell/app_handle.h"

namespace lunso::os {

// Run by "/bin/sh -c" with $1 the lock file (or empty), $2 the old process's id, $3 the new
// executable and $4 the longest wait in seconds. The values travel as arguments, never as text
// of the script.
inline constexpr std::string_view kRestartScript =
    "\n"
    "if [ -n \"$1\" ]; then\n"
    "  flock -w \"$4\" \"$1\" true\n"
    "else\n"
    "  i=0\n"
    "  while kill -0 \"$2\" 2>/dev/null && [ \"$i\" -lt \"$(($4 * 10))\" ]; do sleep 0.1; i=$((i + 1)); done\n"
    "fi\n"
    "exec \"$3\"\n";

struct InstallContext {
  // The Debian-package finding: the executable the restart starts.
  std::optional<std::string> installed;
  // The single-instance lock file, when this instance holds one.
  std::optional<std::string> lock_path;
  // The system's temporary folder, an absolute path: the package's path is an argument of the
  // package tool, which would read anything else as an option or a package name.
  std::string tmpdir = "/tmp";
  std::string pkexec = "/usr/bin/pkexec";
  std::string apt_get = "/usr/bin/apt-get";
  std::string shell = "/bin/sh";
  // The restart script's longest wait for the old instance, in seconds.
  std::string restart_wait = "30";
  pid_t pid = 0;
};

// This process's context: the finding, LOCK_PATH, the temporary folder (base::temp_dir) and its id.
InstallContext process_install_context();

// Starts the restart script: a process group of its own, /dev/null streams, never waited for.
// The errno value when it cannot be started.
std::expected<void, int> start_restart_script(const InstallContext& context);

// The last `count` lines of a program's error output, read as UTF-8 and joined with " | ".
std::string last_lines(std::string_view output, std::size_t count);

// Copies the kept package into a private folder, has the package manager install it and, once
// it is installed, starts the restart script and tells the application to exit with status 0.
std::expected<update::InstallOutcome, std::string> install_update(shell::AppHandle& app, const update::Release& release,
                                                                  const base::Fd& package,
                                                                  const InstallContext& context);

} // namespace lunso::os
