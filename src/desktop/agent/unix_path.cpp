/*
 * Builds a search path for agent tools from three sources in falling priority: the PATH a login
 * shell prints, the application's own PATH, and folders where version and package managers keep
 * programs. The first part works out those folders from environment variables, version listings,
 * nvm aliases and .npmrc. The second picks a shell, runs it with a small script and takes the PATH
 * from a marked line of its output. PathQuery runs that shell query once on its own thread and
 * shares the answer under a mutex, while each agent_path call waits a bounded time and then merges
 * afresh with whatever has arrived.
 */
#include "desktop/agent/unix_path.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/child_process.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "desktop/agent/spawner.h"

namespace lunso::os::unix_path {
namespace {

using VersionKey = std::vector<std::uint32_t>;

std::string join(std::string_view a, std::string_view b) { return base::join_path(a, b); }

// A number above 0xFFFFFFFF is refused, because the cast alone would wrap it: 4294967296 would
// become 0.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto value = base::parse_decimal_u64(text);
  if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Keeps empty pieces, so "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Every piece a number: the whole key; else nothing.
std::optional<VersionKey> parse_key(std::string_view text) {
  VersionKey key;
  for (auto piece : split(text, '.')) {
    auto n = parse_u32(piece);
    if (!n) return std::nullopt;
    key.push_back(*n);
  }
  return key;
}

std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

// The names in a folder, as the listing gives them; nothing when it cannot be listed.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  // c_str() would end at an embedded NUL and a different, shorter path would be opened.
  if (base::has_nul(dir)) return names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Copied, since the entry that readdir returns may be overwritten by the next call.
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Keys compare number by number, so 22.10.0 comes before 22.9.0, which a comparison of the names
// as text would reverse. Equal keys, as from "v22.1.0" and "22.1.0", stay in listing order.
template <typename T>
void sort_newest_first(std::vector<std::pair<VersionKey, T>>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

// Far above what the files of version managers and npm hold: an alias names one version, an
// ".npmrc" holds a few settings.
constexpr std::uint64_t kMaxAliasFile = 64 << 10;
constexpr std::uint64_t kMaxNpmrc = 1 << 20;

// A text file as UTF-8 within `max_bytes`; nothing when missing, unreadable, larger or not UTF-8.
std::optional<std::string> read_text(const std::string& path, std::uint64_t max_bytes) {
  auto bytes = base::read_small_file(path, max_bytes);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

struct Bases {
  std::string data, config, support;
};

// Linux and macOS locations are both given with no platform test: a folder that does not exist
// lists no versions, and merged() drops it from the fallback folders.
Bases bases(const std::string& home, const EnvLookup& env) {
  return {env("XDG_DATA_HOME").value_or(join(home, ".local/share")),
          env("XDG_CONFIG_HOME").value_or(join(home, ".config")), join(home, "Library/Application Support")};
}

// FNM_DIR goes ahead of the usual places but does not replace them, unlike the variables of the
// other managers, whose value takes the place of the default folder.
std::vector<std::string> fnm_roots(const std::string& home, const Bases& b, const EnvLookup& env) {
  std::vector<std::string> roots;
  if (auto dir = env("FNM_DIR")) roots.push_back(*dir);
  roots.push_back(join(b.data, "fnm"));
  roots.push_back(join(b.support, "fnm"));
  roots.push_back(join(home, ".fnm"));
  return roots;
}

// The value is copied because the pointer from getenv may stop being valid once the environment
// changes.
std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

} // namespace

// A string_view need not end in a NUL, which getenv relies on, hence the temporary string.
std::optional<std::string> process_env(std::string_view name) { return env_string(std::string(name).c_str()); }

std::vector<std::string> version_bins(const std::string& versions, const std::string& sub_path) {
  std::vector<std::pair<VersionKey, std::string>> candidates;
  for (const std::string& name : list_names(versions)) {
    auto key = parse_key(strip_leading(base::lossy_utf8(name), 'v'));
    // Only full versions pass: "v22.3.0" gives the key {22, 3, 0}, while "22" and "latest" are
    // skipped.
    if (!key || key->size() != 3) continue;
    // The path uses the raw name from the listing; the lossy text serves only to read the version.
    candidates.emplace_back(std::move(*key), join(join(versions, name), sub_path));
  }
  sort_newest_first(candidates);
  std::vector<std::string> out;
  for (auto& c : candidates) out.push_back(std::move(c.second));
  return out;
}

// Follows nvm's alias files from "default" to a version, then picks the newest installed version
// that starts with those numbers. With "default" holding "22" and versions v20.5.0, v22.3.0 and
// v22.10.0 installed, the result is the "bin" of v22.10.0.
std::optional<std::string> nvm_bin(const std::string& nvm_root) {
  const std::string versions = join(nvm_root, "versions/node");
  std::vector<std::pair<VersionKey, std::string>> entries;
  for (const std::string& name : list_names(versions)) {
    std::string text = base::lossy_utf8(name);
    if (text.empty() || text.front() != 'v') continue;
    auto key = parse_key(std::string_view(text).substr(1));
    if (!key) continue;
    entries.emplace_back(std::move(*key), name);
  }
  sort_newest_first(entries);

  std::string alias = "default";
  // An alias may name another alias, so each content becomes the next file to read. The chain ends
  // at the first name with no alias file, usually the version itself, and five reads bound it when
  // aliases point at each other.
  for (int i = 0; i < 5; ++i) {
    auto content = read_text(join(join(nvm_root, "alias"), alias), kMaxAliasFile);
    if (!content) break;
    std::string_view trimmed = base::trim(*content);
    if (trimmed.empty()) break;
    alias = std::string(trimmed);
  }
  VersionKey wanted;
  // Reading stops at the first piece that is not a number. A name without leading numbers, such as
  // "default" itself when its file is missing, leaves `wanted` empty, which matches every version
  // and so selects the newest.
  for (auto piece : split(strip_leading(alias, 'v'), '.')) {
    auto n = parse_u32(piece);
    if (!n) break;
    wanted.push_back(*n);
  }

  if (entries.empty()) return std::nullopt;
  // The newest version stands when nothing installed matches the alias.
  const std::string* chosen = &entries.front().second;
  for (const auto& [key, name] : entries) {
    // The size test comes first because std::equal would read past the end of a key shorter than
    // `wanted`. Entries are sorted newest first, so the first match is the newest one.
    if (key.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), key.begin())) {
      chosen = &name;
      break;
    }
  }
  return join(join(versions, *chosen), "bin");
}

std::optional<std::string> npm_prefix_bin(const std::string& home) {
  auto text = read_text(join(home, ".npmrc"), kMaxNpmrc);
  if (!text) return std::nullopt;
  // The last prefix line of the file counts.
  std::optional<std::string_view> last;
  std::string_view rest = *text;
  while (auto line = base::take_line(rest)) {
    std::size_t eq = line->find('=');
    // The line is cut at its first "=", so later ones stay in the value. The stored view points
    // into `text`, which lives until the function returns.
    if (eq != std::string_view::npos && base::trim(line->substr(0, eq)) == "prefix") last = line->substr(eq + 1);
  }
  if (!last) return std::nullopt;
  std::string_view value = base::trim(*last);
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && quote(value.back())) value.remove_suffix(1);
  // The file is read here without a shell or npm, so the home folder forms at the start of the
  // value are expanded by hand: "~/tools" in the home /home/u gives /home/u/tools/bin. Other
  // values are taken literally.
  std::string prefix;
  if (value.starts_with("~/")) {
    prefix = join(home, value.substr(2));
  } else if (value.starts_with("${HOME}/")) {
    prefix = join(home, value.substr(8));
  } else if (value.starts_with("$HOME/")) {
    prefix = join(home, value.substr(6));
  } else {
    prefix = std::string(value);
  }
  return join(prefix, "bin");
}

// Versions are sorted within one folder and not across managers, so an older nvm version still
// comes before a newer fnm one. An fnm version has its programs one level deeper, as in
// node-versions/v22.3.0/installation/bin.
std::vector<std::string> installed_node_bins(const std::string& home, const EnvLookup& env) {
  const Bases b = bases(home, env);
  std::vector<std::string> out;
  auto add = [&](const std::string& versions, const char* sub) {
    for (auto& dir : version_bins(versions, sub)) out.push_back(std::move(dir));
  };
  add(join(env("NVM_DIR").value_or(join(home, ".nvm")), "versions/node"), "bin");
  for (const auto& root : fnm_roots(home, b, env)) add(join(root, "node-versions"), "installation/bin");
  add(join(env("MISE_DATA_DIR").value_or(join(b.data, "mise")), "installs/node"), "bin");
  add(join(env("ASDF_DATA_DIR").value_or(join(home, ".asdf")), "installs/nodejs"), "bin");
  return out;
}

std::vector<std::string> node_version_bins() {
  auto home = process_env("HOME");
  if (!home) return {};
  return installed_node_bins(*home, process_env);
}

// The order is the search order, since merged() appends the folders as they come and a lookup
// takes the first hit. A manager's selected version or shims therefore precede the full list of
// installed versions, which goes last and serves tools found nowhere earlier.
std::vector<std::string> fallback_dirs(const std::string& home, const EnvLookup& env) {
  const Bases b = bases(home, env);
  auto root = [&](const char* name, std::string fallback) { return env(name).value_or(std::move(fallback)); };
  std::vector<std::string> out;
  if (auto nvm = nvm_bin(root("NVM_DIR", join(home, ".nvm")))) out.push_back(*nvm);
  for (const auto& fnm : fnm_roots(home, b, env)) out.push_back(join(fnm, "aliases/default/bin"));
  out.push_back(join(root("VOLTA_HOME", join(home, ".volta")), "bin"));
  out.push_back(join(root("MISE_DATA_DIR", join(b.data, "mise")), "shims"));
  out.push_back(join(root("ASDF_DATA_DIR", join(home, ".asdf")), "shims"));
  out.push_back(join(root("NODENV_ROOT", join(home, ".nodenv")), "shims"));
  out.push_back(join(home, ".nodebrew/current/bin"));
  if (auto n = env("N_PREFIX")) out.push_back(join(*n, "bin"));
  if (auto npm = npm_prefix_bin(home)) out.push_back(*npm);
  for (const char* rel : {".npm-global/bin", ".local/bin", ".opencode/bin", ".bun/bin"}) out.push_back(join(home, rel));
  out.push_back(root("PNPM_HOME", join(b.data, "pnpm")));
  out.push_back(join(home, ".yarn/bin"));
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/opt/local/bin",
                            "/snap/bin"})
    out.emplace_back(fixed);
  if (auto prefix = env("NPM_CONFIG_PREFIX")) {
    out.push_back(join(*prefix, "bin"));
  } else if (auto lower = env("npm_config_prefix")) {
    out.push_back(join(*lower, "bin"));
  }
  // The default folder of `n` comes this late because nothing shows that it is in use; a set
  // N_PREFIX was already added further up.
  if (!env("N_PREFIX")) out.push_back(join(home, "n/bin"));
  out.push_back(join(home, ".linuxbrew/bin"));
  out.push_back(join(b.config, "yarn/global/node_modules/.bin"));
  for (auto& dir : installed_node_bins(home, env)) out.push_back(std::move(dir));
  return out;
}

// ---- Login-shell PATH -------------------------------------------------------------------

namespace {

constexpr std::string_view kMarker = "__LUNSO_PATH__";
// printenv gives the exported PATH with ":" between folders whatever the shell's own syntax for
// lists. The absolute path works even when startup files leave a PATH without /usr/bin; the second
// form serves systems that keep printenv elsewhere.
constexpr std::string_view kPrintPath = "/usr/bin/printenv PATH 2>/dev/null || printenv PATH";
// A bash login shell reads .bash_profile or .bash_login but not .bashrc by itself, so PATH changes
// made there would be missed. Its input and output go to /dev/null to keep it from waiting for
// input or mixing text into the captured PATH.
constexpr std::string_view kBashPreamble =
    "if [ -e \"$HOME/.bash_profile\" ] || [ -e \"$HOME/.bash_login\" ]; then [ -r \"$HOME/.bashrc\" ] && . "
    "\"$HOME/.bashrc\" </dev/null >/dev/null 2>&1; fi; ";

// The newline before the marker starts a fresh line even when a startup file printed text without
// ending it. For bash the work runs inside "$( )", so an `exit` in .bashrc ends only that
// subshell; `p` is then empty and the shell's own $PATH is printed instead.
std::string script_for(const std::string& shell) {
  std::string script;
  if (base::file_name(shell) == "bash") {
    script.append("p=$( ").append(kBashPreamble).append(kPrintPath).append(" ); printf '\\n");
    script.append(kMarker).append("%s\\n' \"${p:-$PATH}\"");
  } else {
    script.append("printf '\\n").append(kMarker).append("'; ").append(kPrintPath);
  }
  return script;
}

// A PATH line is a few kilobytes; a shell's output is not read into memory without end.
constexpr std::size_t kMaxLine = 1024 * 1024;

// The first marked line; empty at the end, a read error or a line that is not UTF-8. Lines past
// the bound are dropped unread, so the marker is looked for only in lines under it.
std::string read_marked_line(base::Fd out) {
  std::string answer;
  const base::LinesEnd end = base::read_lines(out.get(), kMaxLine, [&](std::string_view line) {
    if (!base::is_valid_utf8(line)) return false;
    if (!line.starts_with(kMarker)) return true;
    answer = std::string(line);
    return false;
  });
  // An answer taken before a read error is dropped too, and ask_shell reports an empty one as
  // NoPath.
  return end == base::LinesEnd::ReadError ? std::string() : answer;
}

std::optional<std::string> passwd_shell(const ShellChoice& choice) {
  auto text = read_text(choice.passwd, base::kNoLimit);
  if (!text) return std::nullopt;
  for (auto line : split(*text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = split(line, ':');
    // A passwd line has seven fields, with the user id third and the shell last. An entry whose
    // shell is not a regular file is passed over, and a later line with the same id may still
    // match.
    if (fields.size() < 7) continue;
    auto uid = parse_u32(fields[2]);
    if (!uid || *uid != choice.uid) continue;
    std::string shell(fields[6]);
    if (base::is_regular_file(shell)) return shell;
  }
  return std::nullopt;
}

} // namespace

std::string_view shell_path_name(ShellPath outcome) {
  switch (outcome) {
    case ShellPath::Read: return "Read";
    case ShellPath::Pending: return "Pending";
    case ShellPath::TimedOut: return "TimedOut";
    case ShellPath::NoPath: return "NoPath";
    case ShellPath::Failed: return "Failed";
  }
  return "Failed";
}

// The shell is both interactive and login ("-il"), so that the startup files of both kinds can set
// PATH.
ShellAnswer ask_shell(const std::string& shell, std::chrono::milliseconds budget) {
  base::ChildSpec cmd;
  cmd.program = shell;
  cmd.argv = {shell, "-ilc", script_for(shell)};
  cmd.in = base::Stdio::Null;
  cmd.out = base::Stdio::Pipe;
  cmd.err = base::Stdio::Null;
  // Away from the application's terminal session, an interactive shell cannot take over its
  // terminal, and the shell leads a process group of its own.
  cmd.new_session = true;
  auto child = base::spawn(cmd);
  if (!child || !child->out) return {std::nullopt, ShellPath::Failed};

  auto [sender, receiver] = base::OneShot<std::string>::make();
  try {
    // Detached: something the shell started outside its group may hold the pipe open for long.
    std::thread([out = std::move(child->out), sender = std::move(sender)]() mutable {
      sender.send(read_marked_line(std::move(out)));
    }).detach();
  } catch (...) {
  }
  // Only this wait is bounded. The reading thread may go on after a timeout, which is why it owns
  // the pipe and the sender.
  auto answer = receiver.wait_for(budget);

  // Reaping comes last: until then the pid still belongs to this child, so the kills cannot reach
  // an unrelated process that was given the same number.
  agent::kill_tree_of(static_cast<std::uint32_t>(child->pid));
  ::kill(child->pid, SIGKILL);
  (void)base::wait_child(child->pid);

  if (!answer) return {std::nullopt, ShellPath::TimedOut};
  if (answer->empty()) return {std::nullopt, ShellPath::NoPath};
  // A non-empty answer starts with the marker, so the cut is in range:
  // "__LUNSO_PATH__/usr/bin:/bin" gives "/usr/bin:/bin". A marker with nothing after it counts as
  // no PATH.
  std::string_view path = base::trim(std::string_view(*answer).substr(kMarker.size()));
  if (path.empty()) return {std::nullopt, ShellPath::NoPath};
  return {std::string(path), ShellPath::Read};
}

ShellChoice process_shell_choice() {
  ShellChoice choice;
  choice.shell_env = process_env("SHELL");
  choice.uid = ::getuid();
  return choice;
}

std::string choose_shell(const ShellChoice& choice) {
  if (choice.shell_env && !choice.shell_env->empty()) {
    // A bare name such as "zsh" is accepted without a test, since there is no path to check. A
    // value with a "/" must be a regular file; otherwise the passwd file decides.
    if (base::lossy_utf8(*choice.shell_env).find('/') == std::string::npos) return *choice.shell_env;
    if (base::is_regular_file(*choice.shell_env)) return *choice.shell_env;
  }
  if (auto shell = passwd_shell(choice)) return *shell;
  return choice.bash;
}

ShellAnswer login_shell_path(const ShellChoice& choice) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string shell = choose_shell(choice);
  ShellAnswer first = ask_shell(shell, choice.budget);
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // With the default 15000 ms, a shell that fails after 2000 ms leaves bash 13000 ms; one that
  // fails after 14200 ms leaves 800 ms, below the one second required for a second try.
  auto remaining = spent < choice.budget ? choice.budget - spent : std::chrono::milliseconds(0);
  if ((first.outcome == ShellPath::NoPath || first.outcome == ShellPath::Failed) &&
      remaining > std::chrono::seconds(1) && base::is_regular_file(choice.bash) && base::file_name(shell) != "bash") {
    ShellAnswer second = ask_shell(choice.bash, remaining);
    if (second.outcome == ShellPath::Read) return second;
  }
  // When bash gives no PATH either, the first shell's outcome is the one reported.
  return first;
}

// For example, login "/a/:/b" and application "/b/:/c" give "/a/:/b:/c": the key without trailing
// slashes finds the duplicate, while the entry keeps its first spelling. Only fallback folders are
// tested for existence.
Merged merged(const std::optional<std::string>& login_path, std::string_view app_path,
              const std::vector<std::string>& fallback) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> entries;
  Merged out;
  auto key_of = [](std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
  };
  std::vector<std::string_view> candidates;
  if (login_path) candidates = split(*login_path, ':');
  for (auto piece : split(app_path, ':')) candidates.push_back(piece);
  for (auto candidate : candidates) {
    // An empty PATH entry means the current folder to a lookup, so it is left out.
    if (candidate.empty()) continue;
    if (seen.insert(key_of(candidate)).second) entries.emplace_back(candidate);
  }
  for (const auto& folder : fallback) {
    if (!base::is_dir(folder)) continue;
    std::string text = base::lossy_utf8(folder);
    if (!seen.insert(key_of(text)).second) continue;
    entries.push_back(text);
    out.added.push_back(folder);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out.path.push_back(':');
    out.path.append(entries[i]);
  }
  return out;
}

PathQuery::PathQuery(std::function<ShellAnswer()> query, QueryLimits limits)
    : m_query(std::move(query)), m_limits(limits) {}

void PathQuery::start() {
  // call_once holds concurrent callers until the first has finished, so m_started is set before
  // any start() returns and can be read without the mutex afterwards. The detached thread uses
  // `this`, so the object must outlive the query.
  std::call_once(m_once, [this] {
    auto run = [this] {
      ShellAnswer answer = m_query();
      {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
      }
      m_answered.notify_all();
    };
    try {
      std::thread([run] {
        base::set_thread_name("agent-path");
        run();
      }).detach();
    } catch (...) {
      run();
    }
    m_started = std::chrono::steady_clock::now();
  });
}

// At 1200 ms after the start a limit of 3000 leaves 1800; past the limit it is 0. A wait of 0
// still checks for the answer, so late calls return at once and yet pick up one that has come.
std::chrono::milliseconds PathQuery::remaining(std::chrono::milliseconds limit) const {
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started);
  return spent < limit ? limit - spent : std::chrono::milliseconds(0);
}

std::string PathQuery::agent_path(bool launch) {
  start();
  std::optional<std::string> login;
  ShellPath outcome = ShellPath::Pending;
  {
    std::unique_lock lock(m_mutex);
    m_answered.wait_for(lock, remaining(launch ? m_limits.launch : m_limits.probe), [&] { return m_answer.has_value(); });
    if (m_answer) {
      login = m_answer->path;
      outcome = m_answer->outcome;
    } else {
      // Remembered for settled(): this caller gets a PATH without the login shell's part.
      m_searched_early = true;
    }
  }
  // The folders are worked out again on each call and outside the mutex, so newly installed tools
  // show up and the query thread can store its answer meanwhile.
  std::string app_path = base::lossy_utf8(process_env("PATH").value_or(""));
  std::vector<std::string> fallback;
  if (auto home = process_env("HOME")) fallback = fallback_dirs(*home);
  Merged result = merged(login, app_path, fallback);

  std::string record = "[agent-path] login shell: " + std::string(shell_path_name(outcome)) + "; fallback folders added: ";
  if (result.added.empty()) record += "none";
  for (std::size_t i = 0; i < result.added.size(); ++i) {
    if (i) record += ", ";
    record += base::lossy_utf8(result.added[i]);
  }
  {
    std::lock_guard lock(m_logged_mutex);
    // Repeated calls with the same outcome and folders log once; a change, such as Pending turning
    // into Read, logs again.
    if (record != m_logged) {
      base::log::info(record);
      m_logged = std::move(record);
    }
  }
  return std::move(result.path);
}

bool PathQuery::settled() {
  start();
  std::unique_lock lock(m_mutex);
  // Noted before the wait, so that only an answer arriving during this call can give true. If a
  // probe gave up at 3 s and the shell answers at 5 s, a call waiting since 4 s returns true and
  // one made at 6 s returns false.
  const bool had_answer = m_answer.has_value();
  m_answered.wait_for(lock, remaining(m_limits.launch), [&] { return m_answer.has_value(); });
  return !had_answer && m_answer && m_answer->outcome == ShellPath::Read && m_searched_early;
}

// Creating the object starts nothing; the shell is chosen and run when start() is first reached,
// directly or through agent_path() or settled().
PathQuery& process_query() {
  static PathQuery query([] { return login_shell_path(process_shell_choice()); });
  return query;
}

void start() { process_query().start(); }
std::string agent_path(bool launch) { return process_query().agent_path(launch); }
bool settled() { return process_query().settled(); }

} // namespace lunso::os::unix_path
