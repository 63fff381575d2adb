/*
 * Installs an update package through pkexec and apt-get, then hands over to the new version. The
 * package is copied from its open descriptor into a newly made folder, apt-get runs on that copy,
 * and the folder is removed before the result is judged. Only exit status 0 leads on to the
 * restart script, which is started before the app is told to exit. Paths, programs and the pid
 * come from an InstallContext, which process_install_context fills in for the running process.
 */
#include "desktop/os/linux/update/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/child_process.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"
#include "desktop/windows/instance.h"
#include "desktop/os/linux/update/update_linux.h"
#include "shell/process.h"

namespace lunso::os {

namespace {

constexpr int kFolderAttempts = 8;
constexpr std::size_t kErrorLines = 5;

std::string random_hex16() {
  std::uint64_t value = 0;
  base::random_bytes(&value, sizeof value);
  // Sixteen digits and the terminating NUL; zero padding keeps the length fixed for small values.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// mkdir fails on a name that already exists, even a link, so a returned folder was made by this
// call. Each try draws a new suffix; after the last, that try's path and error are reported.
std::expected<std::string, std::string> make_private_folder(const InstallContext& context) {
  std::string path;
  int error = 0;
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    path = base::join_path(context.tmpdir, "lunso-update-" + std::to_string(context.pid) + "-" + random_hex16());
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    error = errno;
  }
  return std::unexpected(path + ": " + base::os_error_text(error));
}

// Copies the kept package, from its start, into the new file the package tool is given.
std::expected<void, std::string> write_package(const std::string& file, const base::Fd& package) {
  // O_EXCL refuses a file already there, and 0644 lets other accounts read the copy but not write
  // it.
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(file + ": " + base::last_os_error_text());
  auto copied = base::read_pieces(package.get(), [&](std::string_view piece) {
    return base::write_fully(fd.get(), piece.data(), piece.size());
  });
  if (!copied) return std::unexpected(file + ": " + base::os_error_text(copied.error()));
  if (::fsync(fd.get()) != 0) return std::unexpected(file + ": " + base::last_os_error_text());
  // Closed by hand because close can still report a failed write; release() keeps the destructor
  // from closing the descriptor again.
  if (::close(fd.release()) != 0) return std::unexpected(file + ": " + base::last_os_error_text());
  return {};
}

void remove_folder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

} // namespace

InstallContext process_install_context() {
  InstallContext context;
  context.installed = installed();
  context.lock_path = instance::lock_path();
  context.tmpdir = base::temp_dir();
  context.pid = ::getpid();
  return context;
}

std::expected<void, int> start_restart_script(const InstallContext& context) {
  // After "-c" and the script, "lunso-restart" becomes $0 and the lock path $1, the pid $2, the
  // installed program $3 and the wait $4. Absent values go as empty strings, so the positions
  // hold.
  std::vector<std::string> argv = {context.shell,
                                   "-c",
                                   std::string(kRestartScript),
                                   "lunso-restart",
                                   context.lock_path.value_or(""),
                                   std::to_string(context.pid),
                                   context.installed.value_or(""),
                                   context.restart_wait};
  return shell::spawn_detached(context.shell, argv, shell::DetachedOptions{true, true});
}

// Given "a\nb\nc\n" and a count of 2, the lines are a, b and c (the final newline adds none), the
// loop starts at index 1, and the result is "b | c".
std::string last_lines(std::string_view output, std::size_t count) {
  std::string text = base::lossy_utf8(output);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

std::expected<update::InstallOutcome, std::string> install_update(shell::AppHandle& app, const update::Release& release,
                                                                  const base::Fd& package,
                                                                  const InstallContext& context) {
  if (!context.installed) return std::unexpected(std::string("not installed from a .deb"));
  auto folder = make_private_folder(context);
  if (!folder) return std::unexpected(folder.error());
  const std::string file = base::join_path(*folder, "lunso_" + release.version + "_amd64.deb");
  if (auto written = write_package(file, package); !written) {
    remove_folder(*folder);
    return std::unexpected(written.error());
  }

  base::ChildSpec cmd;
  cmd.program = context.pkexec;
  // With no input to answer prompts, -y agrees to them; --no-remove makes apt-get fail rather than
  // remove a package, and the option waits up to 120 seconds for dpkg's lock.
  cmd.argv = {context.pkexec, context.apt_get, "install", "-y", "--no-remove", "-o", "DPkg::Lock::Timeout=120", file};
  cmd.in = base::Stdio::Null;
  cmd.out = base::Stdio::Pipe;
  cmd.err = base::Stdio::Pipe;
  // No time limit: the privilege prompt waits for the user.
  auto run = base::run_to_end(cmd, SIZE_MAX);
  remove_folder(*folder);
  if (!run) return std::unexpected(context.pkexec + ": " + base::os_error_text(run.error()));

  std::string error;
  if (WIFSIGNALED(run->status)) {
    error = "apt-get was stopped by a signal";
  } else {
    const int code = WEXITSTATUS(run->status);
    // pkexec's own status for a dismissed prompt: returned as an outcome, not an error, and not
    // logged.
    if (code == 126) return update::InstallOutcome::PasswordNotGiven;
    if (code == 127) {
      error = "pkexec: not authorized (or no polkit authentication agent)";
    } else if (code != 0) {
      error = "apt-get exited with " + std::to_string(code);
    }
  }
  if (!error.empty()) {
    // The log gets the tail of the error output; the caller gets only the short text.
    base::log::warn("[update] " + error + ": " + last_lines(run->err, kErrorLines));
    return std::unexpected(error);
  }

  base::log::info("[update] " + release.version + " installed; restarting");
  // A failed start is only logged, since the package is already installed, and the app exits
  // either way.
  if (auto started = start_restart_script(context); !started) {
    base::log::warn("[update] could not start the new version: " + base::os_error_text(started.error()));
  }
  app.exit(0);
  return update::InstallOutcome::Exiting;
}

} // namespace lunso::os
