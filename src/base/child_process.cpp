#include "base/child_process.h"
#include "base/paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace lunso::base {
namespace {

// In the child: make `fd` the standard stream `target`, keeping it across exec.
void child_dup(int fd, int target) {
  if (fd == target) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    dup2(fd, target);
  }
}

// In the child: report errno through the close-on-exec pipe and end.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = write(report_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// In the child, once started: its standard streams, folder, session or group and parent-death
// signal, then every other descriptor set to close at exec. The errno value of the step that
// failed, or 0. Ends the child at once when the parent it was started for is already gone.
int prepare_child(const ChildSpec& cmd, const char* dir, const int* streams, pid_t parent) {
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) child_dup(streams[target], target);
  }
  if (dir && chdir(dir) != 0) return errno;
  if (cmd.new_session && setsid() < 0) return errno;
  if (cmd.new_group && !cmd.new_session && setpgid(0, 0) != 0) return errno;
  if (cmd.die_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    if (getppid() != parent) _exit(1);
  }
  if (cmd.max_address_space) {
    const rlimit space{*cmd.max_address_space, *cmd.max_address_space};
    const rlimit no_core{0, 0};
    if (setrlimit(RLIMIT_AS, &space) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) return errno;
  }
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  return 0;
}

struct StreamEnds {
  Fd child_end;   // what the child gets as the stream
  Fd parent_end;  // what the caller keeps (pipes only)
};

std::expected<StreamEnds, int> stream_for(Stdio kind, bool child_reads, int given = -1) {
  StreamEnds ends;
  if (kind == Stdio::Given) {
    if (!child_reads || given < 0) return std::unexpected(EINVAL);
    int fd = fcntl(given, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(errno);
    ends.child_end.reset(fd);
  } else if (kind == Stdio::Null) {
    int fd = open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    ends.child_end.reset(fd);
  } else if (kind == Stdio::Pipe) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
    ends.child_end.reset(child_reads ? p[0] : p[1]);
    ends.parent_end.reset(child_reads ? p[1] : p[0]);
  }
  return ends;
}

// Starts the child without copying this process: posix_spawn shares our memory until the exec
// instead of duplicating the page tables of a process that maps a web engine, and leaves no
// page of ours copy-on-write behind (a fork here stalled every other thread, the first paint
// among them, for tens of milliseconds). It cannot set a parent-death signal or fork twice:
// those children start through spawn_cloned and spawn_detached.
std::expected<pid_t, int> spawn_shared(const char* exe, char* const* argv, char* const* env, const ChildSpec& cmd,
                                       const char* dir, const int (&streams)[3]) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(e);
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(e);
  }
  int e = 0;
  for (int target = 0; target < 3 && e == 0; ++target) {
    // dup2 onto itself clears close-on-exec, as the stream must survive the exec.
    if (streams[target] >= 0) e = posix_spawn_file_actions_adddup2(&actions, streams[target], target);
  }
  if (e == 0 && dir) e = posix_spawn_file_actions_addchdir_np(&actions, dir);
  // Every other descriptor stays behind.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
  else if (cmd.new_group) flags |= POSIX_SPAWN_SETPGROUP;  // group 0: its own
  sigset_t none, pipe_default;
  sigemptyset(&none);
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  if (e == 0) e = posix_spawnattr_setflags(&attr, flags);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &pipe_default);
  pid_t pid = -1;
  if (e == 0) e = posix_spawn(&pid, exe, &actions, &attr, argv, env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return std::unexpected(e);
  return pid;
}

// What the child of spawn_cloned needs, all built before it starts: it runs in our memory.
struct CloneArgs {
  const char* exe;
  char* const* argv;
  char* const* env;
  const ChildSpec* cmd;
  const char* dir;
  const int* streams;
  pid_t parent;
  int error;  // set by the child when it cannot exec
};

int cloned_child(void* raw) {
  auto* a = static_cast<CloneArgs*>(raw);
  // The child shares our memory until the exec, so none of our signal handlers may run in it:
  // every signal with a handler goes back to its default while all are still blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) sigaction(sig, &dfl, nullptr);
  }
  if (int err = prepare_child(*a->cmd, a->dir, a->streams, a->parent); err != 0) {
    a->error = err;
    _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(a->exe, a->argv, a->env);
  a->error = errno;
  _exit(127);
}

// Starts a child with a parent-death signal or limits without copying this process: like posix_spawn,
// the child borrows our memory on a stack of its own while the calling thread waits for its
// exec, so no page table is duplicated and no page of ours turns copy-on-write.
std::expected<pid_t, int> spawn_cloned(const char* exe, char* const* argv, char* const* env, const ChildSpec& cmd,
                                       const char* dir, const int (&streams)[3]) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);
  CloneArgs args{exe, argv, env, &cmd, dir, streams, getpid(), 0};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid = clone(cloned_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kStack);
  if (pid < 0) return std::unexpected(clone_error);
  if (args.error != 0) {
    wait_child(pid);
    return std::unexpected(args.error);
  }
  return pid;
}

// Starts a detached child by fork, behind an intermediate process (pid -1): the second fork
// cannot run in borrowed memory. Errors of the child's set-up and exec come back through a
// close-on-exec pipe.
std::expected<pid_t, int> spawn_detached(const char* exe, char* const* argv, char* const* env, const ChildSpec& cmd,
                                       const char* dir, const int (&streams)[3]) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The report pipe must not land on a standard stream slot that a dup2 below overwrites.
    int rep = report[1];
    if (rep <= 2) {
      rep = fcntl(rep, F_DUPFD_CLOEXEC, 3);
      if (rep < 0) _exit(127);
    }
    // The intermediate ends at once; the program goes on in its child, which init adopts.
    pid_t program = fork();
    if (program < 0) child_fail(rep, errno);
    if (program > 0) _exit(0);
    // Every other descriptor closes at exec (the report pipe with it, which tells the parent
    // that exec went through). No parent-death signal: a detached child outlives us.
    if (int err = prepare_child(cmd, dir, streams, 0); err != 0) child_fail(rep, err);
    execve(exe, argv, env);
    child_fail(rep, errno);
  }

  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    wait_child(pid);
    return std::unexpected(child_errno == 0 ? ECHILD : child_errno);
  }
  wait_child(pid);  // the intermediate, which has ended
  return -1;
}

}  // namespace

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void set_env(ChildSpec& cmd, std::string_view name, std::string_view value) {
  if (!cmd.env) {
    cmd.env.emplace();
    for (char** entry = environ; entry && *entry; ++entry) cmd.env->emplace_back(*entry);
  }
  const std::string prefix = std::string(name) + "=";
  std::erase_if(*cmd.env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  cmd.env->push_back(prefix + std::string(value));
}

std::optional<std::string> find_program(std::string_view name, std::string_view path_list) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    std::string candidate = dir.empty() ? std::string(name) : dir + (dir.back() == '/' ? "" : "/") + std::string(name);
    struct stat st {};
    if (!has_nul(candidate) && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<Child, int> spawn(const ChildSpec& cmd) {
  if (has_nul(cmd.program)) return std::unexpected(EINVAL);
  for (const auto& a : cmd.argv)
    if (has_nul(a)) return std::unexpected(EINVAL);
  if (cmd.env)
    for (const auto& e : *cmd.env)
      if (has_nul(e)) return std::unexpected(EINVAL);
  if (cmd.dir && has_nul(*cmd.dir)) return std::unexpected(EINVAL);
  if (cmd.detached && cmd.die_with_parent) return std::unexpected(EINVAL);

  std::optional<std::string> path_list;
  if (cmd.env) {
    path_list = env_value(*cmd.env, "PATH");
  } else if (const char* p = std::getenv("PATH")) {
    path_list = p;
  }
  std::optional<std::string> exe = find_program(cmd.program, path_list.value_or(""));
  if (!exe) return std::unexpected(ENOENT);

  // Everything the child touches is built here, before it starts.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(cmd.program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* child_env = cmd.env ? envp.data() : environ;
  const char* dir = cmd.dir ? cmd.dir->c_str() : nullptr;

  auto in = stream_for(cmd.in, true, cmd.given_in);
  if (!in) return std::unexpected(in.error());
  auto out = stream_for(cmd.out, false);
  if (!out) return std::unexpected(out.error());
  auto err = stream_for(cmd.err, false);
  if (!err) return std::unexpected(err.error());
  const int streams[3] = {in->child_end.get(), out->child_end.get(), err->child_end.get()};
  // posix_spawn can set neither a parent-death signal nor a limit.
  const bool set_up_by_hand = cmd.die_with_parent || cmd.max_address_space;
  auto started = cmd.detached      ? spawn_detached(exe->c_str(), argv.data(), child_env, cmd, dir, streams)
                 : set_up_by_hand ? spawn_cloned(exe->c_str(), argv.data(), child_env, cmd, dir, streams)
                                  : spawn_shared(exe->c_str(), argv.data(), child_env, cmd, dir, streams);
  if (!started) return std::unexpected(started.error());
  Child child;
  child.pid = *started;
  child.in = std::move(in->parent_end);
  child.out = std::move(out->parent_end);
  child.err = std::move(err->parent_end);
  return child;
}

std::expected<int, int> wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return "stopped";
  const int signal = WTERMSIG(status);
  std::string text = "ended by signal " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) text.append(" (SIG").append(name).append(")");
  return text;
}

std::expected<Output, int> run_to_end(const ChildSpec& cmd, std::size_t max_bytes,
                                      std::optional<std::chrono::milliseconds> limit, OnLimit on_limit,
                                      OnOverflow on_overflow) {
  const bool kills = on_limit == OnLimit::KillGroup || on_overflow == OnOverflow::KillGroup;
  if (kills && !cmd.new_group && !cmd.new_session) return std::unexpected(EINVAL);
  auto child = spawn(cmd);
  if (!child) return std::unexpected(child.error());
  child->in.reset();  // the child reads end of input at once

  Output result;
  // The child and whatever it started in its group end now, and what they wrote so far is the
  // answer.
  auto end_group = [&]() -> Output {
    ::kill(-child->pid, SIGKILL);
    auto status = wait_child(child->pid);
    result.status = status.value_or(0);
    return std::move(result);
  };
  // The limit has passed: the group ends, or the child is left to finish on its own.
  auto out_of_time = [&]() -> std::expected<Output, int> {
    if (on_limit == OnLimit::KillGroup) {
      result.timed_out = true;
      return end_group();
    }
    std::thread([pid = child->pid] { wait_child(pid); }).detach();
    return std::unexpected(ETIMEDOUT);
  };
  struct Stream {
    Fd* fd;
    std::string* text;
  } streams[2] = {{&child->out, &result.out}, {&child->err, &result.err}};
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  char buf[8192];
  for (;;) {
    pollfd fds[2];
    Stream* which[2];
    nfds_t count = 0;
    for (auto& s : streams) {
      if (s.fd->valid()) {
        fds[count] = {s.fd->get(), POLLIN, 0};
        which[count++] = &s;
      }
    }
    if (count == 0) break;
    int timeout = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int ready = poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      std::thread([pid = child->pid] { wait_child(pid); }).detach();
      return std::unexpected(e);
    }
    if (ready == 0) return out_of_time();
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        which[i]->fd->reset();
        continue;
      }
      std::size_t room = max_bytes > which[i]->text->size() ? max_bytes - which[i]->text->size() : 0;
      which[i]->text->append(buf, std::min(room, static_cast<std::size_t>(got)));
      if (static_cast<std::size_t>(got) > room && on_overflow == OnOverflow::KillGroup) {
        result.overflowed = true;
        return end_group();
      }
    }
  }
  if (limit) {
    // Output is closed; the exit itself may still lag behind the limit.
    for (;;) {
      int status = 0;
      pid_t r = waitpid(child->pid, &status, WNOHANG);
      if (r == child->pid) {
        result.status = status;
        return result;
      }
      if (r < 0 && errno != EINTR) return std::unexpected(errno);
      if (std::chrono::steady_clock::now() >= deadline) return out_of_time();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  auto status = wait_child(child->pid);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

ssize_t read_unless_stopped(int fd, int stop, char* buf, std::size_t size) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (stop >= 0) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (fds[1].revents != 0) {
        errno = ECANCELED;
        return -1;
      }
    }
    const ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

LinesEnd read_lines(int fd, std::size_t max_line, const std::function<bool(std::string_view line)>& on_line,
                    int stop) {
  std::string line;
  bool dropping = false;  // the current line passed the bound: skip to its end
  char buf[8192];
  auto take = [&](std::string_view piece) {
    if (dropping) return;
    if (piece.size() > max_line - line.size()) {
      dropping = true;
      line.clear();
      line.shrink_to_fit();
      return;
    }
    line.append(piece);
  };
  // The line ends here: hands it on unless it was dropped; false when the reader says stop.
  auto finish = [&](bool at_line_feed) {
    bool go_on = true;
    if (!dropping) {
      std::string_view text = line;
      if (at_line_feed && text.ends_with('\r')) text.remove_suffix(1);
      go_on = on_line(text);
    }
    line.clear();
    dropping = false;
    return go_on;
  };
  for (;;) {
    const ssize_t n = read_unless_stopped(fd, stop, buf, sizeof buf);
    if (n < 0) return LinesEnd::ReadError;
    if (n == 0) {
      if (!line.empty() && !finish(false)) return LinesEnd::Stopped;
      return LinesEnd::Eof;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (;;) {
      const std::size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        take(chunk);
        break;
      }
      take(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
      if (!finish(true)) return LinesEnd::Stopped;
    }
  }
}

namespace {

// Where a piece of at most `max` bytes of `bytes` (which holds more) ends: before the character
// that would be split, when its first byte lies within reach; else at `max` (bytes that are no
// UTF-8 anyway).
std::size_t piece_end(std::string_view bytes, std::size_t max) {
  for (std::size_t end = max; end > 0 && max - end < 4; --end) {
    if ((static_cast<unsigned char>(bytes[end]) & 0xC0) != 0x80) return end;
  }
  return max;
}

}  // namespace

LinesEnd read_line_pieces(int fd, std::size_t max_piece,
                          const std::function<bool(std::string piece, bool last)>& on_piece, int stop) {
  max_piece = std::max<std::size_t>(max_piece, 4);
  std::string line;
  bool open = false;  // a line has begun and not yet ended
  char buf[8192];
  // Hands on whole pieces while more than a piece is held; the line's last byte always stays.
  auto cut = [&] {
    while (line.size() > max_piece) {
      const std::size_t end = piece_end(line, max_piece);
      std::string rest = line.substr(end);
      line.resize(end);
      if (!on_piece(std::exchange(line, std::move(rest)), false)) return false;
    }
    return true;
  };
  auto finish = [&](bool at_line_feed) {
    if (at_line_feed && line.ends_with('\r')) line.pop_back();
    open = false;
    return on_piece(std::exchange(line, std::string()), true);
  };
  for (;;) {
    const ssize_t n = read_unless_stopped(fd, stop, buf, sizeof buf);
    if (n < 0) return LinesEnd::ReadError;
    if (n == 0) {
      if (open && !finish(false)) return LinesEnd::Stopped;
      return LinesEnd::Eof;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      line.append(chunk.substr(0, end));
      open = true;
      if (!cut()) return LinesEnd::Stopped;
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!finish(true)) return LinesEnd::Stopped;
    }
  }
}

}  // namespace lunso::base
