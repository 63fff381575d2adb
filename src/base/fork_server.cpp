#include "base/fork_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/child_process.h"

namespace lunso::base {
namespace {

using Clock = ForkServer::Clock;
using std::chrono::milliseconds;

// The answer's frame: its length in bytes, then the bytes.
using FrameLength = std::uint64_t;

// A request on the socket: the deadline (the steady clock's count, which is the same clock in
// every process of the machine), then the request's bytes; the pipe to answer on rides along.
// On that pipe the helper first writes one byte, kTaken, when it takes the request; the worker's
// frame follows.
using WireDeadline = std::int64_t;
constexpr char kTaken = 'T';

std::int64_t to_wire(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

Clock::time_point from_wire(std::int64_t at) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at)));
}

// Whole milliseconds until `deadline`, rounded up so that a wait never ends before it.
long long ms_until(Clock::time_point deadline) {
  return std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
}

int poll_timeout(long long ms) { return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30)); }

// ---- In the helper and its workers -----------------------------------------------------------

// Closes every descriptor from `first` on.
void close_from(int first) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) close(fd);
}

bool reply_to_asker(std::string_view answer) {
  static bool replied = false;
  if (replied) return false;
  replied = true;
  const FrameLength length = answer.size();
  return write_fully(STDOUT_FILENO, &length, sizeof length) && write_fully(STDOUT_FILENO, answer.data(), answer.size());
}

[[noreturn]] void run_worker(pid_t helper, int out, std::string_view request, Clock::time_point deadline,
                             const ForkServer::Work& work, std::uint64_t address_space) {
  setpgid(0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != helper) _exit(1);
  const rlimit space{address_space, address_space};
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_AS, &space) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(1);
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGALRM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // It ends by itself at the deadline, whoever is left to kill it.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) _exit(1);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(left / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
  if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) _exit(1);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(1);
  // Nothing of the helper's: neither its request socket nor the pipe's first descriptor.
  close_from(3);
  work(request, reply_to_asker);
  _exit(0);
}

// Runs one worker to its end: until it has ended, the asker has closed its end of the pipe or
// the deadline has passed. Then its group is killed (a leader not yet reaped keeps the group's
// id from being reused) and it is reaped.
void serve_one(int out, std::string_view request, Clock::time_point deadline, const ForkServer::Work& work,
               std::uint64_t address_space) {
  if (Clock::now() >= deadline) return;
  const pid_t helper = getpid();
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) run_worker(helper, out, request, deadline, work, address_space);
  setpgid(pid, pid);
  // Without a pidfd (a kernel before 5.3) the worker's end is looked for every few milliseconds.
  const Fd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    const long long left = ms_until(deadline);
    if (left <= 0) break;
    // The write end reports an error once the asker has closed the read end.
    pollfd fds[2] = {{out, 0, 0}, {ended.get(), POLLIN, 0}};
    const int ready = poll(fds, ended ? 2 : 1, poll_timeout(ended ? left : std::min(left, 5LL)));
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
  }
  kill(-pid, SIGKILL);
  wait_child(pid);
}

// Requests come on standard input.
[[noreturn]] void serve_requests(const ForkServer::Work& work, std::uint64_t address_space) {
  for (;;) {
    char bytes[sizeof(WireDeadline) + ForkServer::kMaxRequest];
    iovec part{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    // The asker closed its end, or the socket failed: nothing more will come.
    if (got <= 0) _exit(0);
    Fd out;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        out.reset(fd);
      }
    }
    if (!out || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || got < static_cast<ssize_t>(sizeof(WireDeadline)))
      continue;
    if (!write_fully(out.get(), &kTaken, 1)) continue;
    WireDeadline at = 0;
    std::memcpy(&at, bytes, sizeof at);
    serve_one(out.get(), std::string_view(bytes + sizeof at, static_cast<std::size_t>(got) - sizeof at),
              from_wire(at), work, address_space);
  }
}

// Whether this process runs one thread (the entries of /proc/self/task); false when that cannot
// be read.
bool single_threaded() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  int count = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count == 1;
}

// Reads exactly `size` bytes by `deadline`; false at the end of the stream, a failed read or the
// deadline.
bool read_exactly(int fd, char* into, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const long long left = ms_until(deadline);
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, poll_timeout(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<ForkServer> ForkServer::start(const std::string& program) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  Fd ours(ends[0]);
  const Fd theirs(ends[1]);
  ChildSpec cmd;
  cmd.program = program;
  cmd.argv = {program};
  cmd.in = Stdio::Given;
  cmd.given_in = theirs.get();
  cmd.out = Stdio::Null;
  cmd.err = Stdio::Null;
  cmd.die_with_parent = true;
  auto helper = spawn(cmd);
  if (!helper) return nullptr;
  return std::unique_ptr<ForkServer>(new ForkServer(program, helper->pid, std::move(ours)));
}

void ForkServer::serve(const Work& work, std::uint64_t worker_address_space) {
  if (!single_threaded()) _exit(1);
  // An asker that has gone makes a write to its pipe fail, not end the helper.
  std::signal(SIGPIPE, SIG_IGN);
  serve_requests(work, worker_address_space);
}

ForkServer::~ForkServer() { end(); }

void ForkServer::end() {
  std::lock_guard lock(m_mutex);
  if (m_reaped) return;
  kill(m_pid, SIGKILL);
  wait_child(m_pid);
  m_reaped = true;
}

bool ForkServer::gone() {
  std::lock_guard lock(m_mutex);
  if (m_reaped) return true;
  // The helper never sends: its end closes only when it ends.
  pollfd p{m_socket.get(), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
  wait_child(m_pid);
  m_reaped = true;
  return true;
}

std::expected<std::optional<std::string>, int> ForkServer::ask(std::string_view request, std::size_t max,
                                                               Clock::time_point deadline) {
  if (request.size() > kMaxRequest) return std::unexpected(EMSGSIZE);
  if (gone()) return std::unexpected(EPIPE);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd answer(ends[0]);
  Fd worker_end(ends[1]);
  const WireDeadline at = to_wire(deadline);
  iovec parts[2] = {{const_cast<WireDeadline*>(&at), sizeof at}, {const_cast<char*>(request.data()), request.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int passed = worker_end.get();
  std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  ssize_t sent;
  do {
    sent = sendmsg(m_socket.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int error = errno;
    return std::unexpected(gone() ? EPIPE : error);
  }
  // The helper and its worker hold the write end now: the pipe ends when both are done with it.
  worker_end.reset();
  char taken = 0;
  const auto take_limit = m_started ? kTakeLimit : kFirstTakeLimit;
  if (!read_exactly(answer.get(), &taken, 1, std::min(deadline, Clock::now() + take_limit)) || taken != kTaken) {
    if (gone()) return std::unexpected(EPIPE);
    if (Clock::now() >= deadline) return std::nullopt;
    end();
    return std::unexpected(ETIMEDOUT);
  }
  m_started = true;
  FrameLength length = 0;
  std::string body;
  if (read_exactly(answer.get(), reinterpret_cast<char*>(&length), sizeof length, deadline) && length <= max) {
    body.resize(static_cast<std::size_t>(length));
    if (read_exactly(answer.get(), body.data(), body.size(), deadline)) return body;
  }
  // A pipe that ended early because the helper went away (the helper closes its end of the
  // socket before its worker dies with it).
  if (Clock::now() < deadline && gone()) return std::unexpected(EPIPE);
  return std::nullopt;
}

}  // namespace lunso::base
