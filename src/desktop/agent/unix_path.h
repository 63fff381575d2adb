#pragma once
// The PATH that agent tools get: the user's login-shell PATH, asked once per process on the
// thread "agent-path", merged with the application's own PATH and the folders where node version
// managers and package managers keep programs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lunso::os::unix_path {

// ---- Tool folders -----------------------------------------------------------------------

// A variable's value when it is set (an empty value counts as set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// Every folder where managers keep tools, for the home folder `home`, in their fixed order; not
// tested for existence, duplicates kept.
std::vector<std::string> fallback_dirs(const std::string& home, const EnvLookup& env = process_env);

// The "bin" folders of the installed node versions of nvm, fnm, mise and asdf, newest first
// within each manager's folder.
std::vector<std::string> installed_node_bins(const std::string& home, const EnvLookup& env);

// `installed_node_bins` for "HOME" and this process's environment; empty when "HOME" is unset.
std::vector<std::string> node_version_bins();

// `sub_path` inside every version folder of `versions` named with exactly three numbers (an
// optional leading "v"), newest first.
std::vector<std::string> version_bins(const std::string& versions, const std::string& sub_path);

// The "bin" folder of the nvm version that nvm's default alias names (else the newest).
std::optional<std::string> nvm_bin(const std::string& nvm_root);

// The "bin" folder under the last "prefix" line of {home}/.npmrc.
std::optional<std::string> npm_prefix_bin(const std::string& home);

// ---- Login-shell PATH -------------------------------------------------------------------

enum class ShellPath { Read, Pending, TimedOut, NoPath, Failed };
std::string_view shell_path_name(ShellPath outcome);

// The login-shell PATH (present exactly for `Read`) and how the query went.
struct ShellAnswer {
  std::optional<std::string> path;
  ShellPath outcome = ShellPath::Failed;
};

// Runs `shell` "-ilc" with the PATH-printing script for its name, in a session of its own, and
// reads the marked line within `budget`; the shell's group is killed afterwards in every case.
ShellAnswer ask_shell(const std::string& shell, std::chrono::milliseconds budget);

// What the choice of shell reads; defaults are this process's.
struct ShellChoice {
  std::optional<std::string> shell_env;  // "SHELL"
  std::uint32_t uid = 0;
  std::string passwd = "/etc/passwd";
  std::string bash = "/bin/bash";
  std::chrono::milliseconds budget{15000};
};
ShellChoice process_shell_choice();

// The shell to ask: "SHELL", else the user's shell in the passwd file, else bash.
std::string choose_shell(const ShellChoice& choice);

// Asks the chosen shell; a shell other than bash that gave no PATH is followed by bash with what
// is left of the budget. A timed-out shell is never retried.
ShellAnswer login_shell_path(const ShellChoice& choice);

// The agent PATH: the login-shell and application PATH entries, first occurrence winning (trailing
// "/" ignored), then the existing folders of `fallback` not yet present. `added` are those folders.
struct Merged {
  std::string path;
  std::vector<std::string> added;
};
Merged merged(const std::optional<std::string>& login_path, std::string_view app_path,
              const std::vector<std::string>& fallback);

// How long after the start instant a launch and a probe wait for the login shell's answer.
struct QueryLimits {
  std::chrono::milliseconds launch{20000};
  std::chrono::milliseconds probe{3000};
};

// The once-per-process query and its waits, counted from the start instant.
class PathQuery {
 public:
  explicit PathQuery(std::function<ShellAnswer()> query, QueryLimits limits = {});

  // Starts the query on "agent-path" (on the calling thread when no thread can be made) and
  // records the start instant; later calls do nothing.
  void start();
  // The agent PATH for a launch (waits until `launch` after the start) or a probe (`probe`).
  std::string agent_path(bool launch);
  // Whether the login shell's PATH arrived after a PATH had been handed out without it; waits
  // until `launch` after the start.
  bool settled();

 private:
  std::chrono::milliseconds remaining(std::chrono::milliseconds limit) const;

  std::function<ShellAnswer()> m_query;
  QueryLimits m_limits;
  std::once_flag m_once;
  std::chrono::steady_clock::time_point m_started;
  std::mutex m_mutex;
  std::condition_variable m_answered;
  std::optional<ShellAnswer> m_answer;
  bool m_searched_early = false;
  std::mutex m_logged_mutex;
  std::string m_logged;
};

// The process-wide query of the user's login shell.
PathQuery& process_query();
void start();
std::string agent_path(bool launch);
bool settled();

} // namespace lunso::os::unix_path

namespace lunso::os {
// "agent_path_settled".
inline bool agent_path_settled() { return unix_path::settled(); }
} // namespace lunso::os
