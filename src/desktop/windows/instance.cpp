#include "desktop/windows/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/net.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "desktop/windows/opened.h"
#include "shell/app_handle.h"

namespace lunso::instance {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using base::Fd;

void set_timeouts(int fd, milliseconds limit) {
  if (limit < milliseconds(1)) limit = milliseconds(1);  // zero would mean "no limit"
  (void)base::set_receive_timeout(fd, limit);
  (void)base::set_send_timeout(fd, limit);
}

// 0 when this process now holds the exclusive lock, else the error (EWOULDBLOCK: another
// process holds it).
int take_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool read_one_byte(int fd) {
  for (;;) {
    char byte = 0;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<std::string> read_link(const char* path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> current_folder() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name) {
  auto value = env_raw(name);
  if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

} // namespace

// ---- Folder and names ------------------------------------------------------------------

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string name_key(std::string_view exe_path) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a64(exe_path)));
  return std::string(buf, 16);
}

std::optional<std::string> runtime_folder(const FolderEnv& env, uid_t real_uid) {
  if (env.runtime_dir && base::is_absolute_path(*env.runtime_dir)) return *env.runtime_dir;
  std::string cache;
  if (env.cache_home && base::is_absolute_path(*env.cache_home)) {
    cache = *env.cache_home;
  } else if (env.home && base::is_absolute_path(*env.home)) {
    cache = base::join_path(*env.home, ".cache");
  } else {
    return std::nullopt;
  }
  const std::string folder = base::join_path(cache, "lunso-run");
  base::create_folders(folder, 0700);
  // Our own real folder only: a link could lead the lock and socket anywhere, and a folder of
  // another user could be watched or swapped by that user.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != real_uid) return std::nullopt;
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

GuardPaths guard_paths(std::string_view folder, std::string_view key) {
  const std::string stem = "lunso-" + std::string(key);
  return {base::join_path(folder, stem + ".lock"), base::join_path(folder, stem + ".sock")};
}

// ---- Context -----------------------------------------------------------------------------

Context process_context() {
  Context context;
  context.exe_path = read_link("/proc/self/exe");
  context.env.runtime_dir = env_raw("XDG_RUNTIME_DIR");
  context.env.cache_home = env_raw("XDG_CACHE_HOME");
  context.env.home = env_raw("HOME");
  context.current_dir = current_folder();
  context.activation = env_text("XDG_ACTIVATION_TOKEN");
  context.startup = env_text("DESKTOP_STARTUP_ID");
  context.real_uid = ::getuid();
  return context;
}

Launch launch_for(const std::optional<std::string>& file, const Context& context) {
  Launch launch;
  if (file) {
    if (base::is_absolute_path(*file)) {
      launch.path = *file;
    } else if (context.current_dir) {
      launch.path = base::join_path(*context.current_dir, *file);
    }
  }
  launch.activation = context.activation;
  launch.startup = context.startup;
  return launch;
}

std::optional<std::string> choose_token(const Launch& launch) {
  if (launch.activation) return launch.activation;
  return launch.startup;
}

// ---- Serving ---------------------------------------------------------------------------

void serve(int connection, const Callback& callback, uid_t real_uid, milliseconds timeout) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(ucred) ||
      peer.uid != real_uid) {
    return;
  }
  set_timeouts(connection, timeout);

  // One deadline for the whole message, so a peer trickling bytes cannot hold the listener.
  const auto deadline = Clock::now() + timeout;
  std::string message;
  char buf[kMaxMessage + 1];
  while (message.size() <= kMaxMessage) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) return;
    pollfd pfd{connection, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(connection, buf, kMaxMessage + 1 - message.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    if (n == 0) break;
    message.append(buf, static_cast<std::size_t>(n));
  }

  auto launch = decode(message);
  if (!launch) return;
  try {
    callback(*launch);
  } catch (...) {
    return;
  }
  const char ack = 0x01;
  (void)::send(connection, &ack, 1, MSG_NOSIGNAL);
}

// ---- The guard -------------------------------------------------------------------------

struct Guard::State {
  // LISTENER: the bound socket until the listener thread takes it.
  std::mutex listener_mutex;
  Fd listener;

  // LOCK, LOCK_PATH and SOCK_PATH.
  mutable std::mutex mutex;
  Fd lock;
  std::optional<std::string> lock_path;
  std::optional<std::string> sock_path;

  uid_t real_uid = 0;
  milliseconds serve_timeout{1000};

  // The listener thread and the pipe that asks it to stop (only a guard that is destroyed
  // stops it; the process's guard never is).
  std::thread thread;
  Fd stop_read;
  Fd stop_write;

  Outcome become_first(Fd lock_file, std::string lock_file_path, std::string socket_path);
  Outcome hand_over(Fd& lock_file, const GuardPaths& paths, const std::string& message, const Context& context);
};

Outcome Guard::State::become_first(Fd lock_file, std::string lock_file_path, std::string socket_path) {
  // A socket file left by an instance that was killed; we hold the lock, so nobody serves it.
  ::unlink(socket_path.c_str());

  // The backlog is cut to the system's largest by the kernel.
  auto sock = base::listen_unix(socket_path, INT_MAX);
  if (!sock) {
    const std::string line = "[single-instance] cannot bind " + base::lossy_utf8(socket_path) + ": " +
                             base::os_error_text(sock.error()) + "; running without the guard\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return Outcome::Unguarded;  // lock_file closes here, which lets go of the lock
  }
  // Until this chmod the file has the umask's mode; a peer of another user that connects in
  // that moment is still refused by the peer check.
  (void)::chmod(socket_path.c_str(), 0600);

  {
    std::lock_guard guard(listener_mutex);
    listener = std::move(*sock);
  }
  std::lock_guard guard(mutex);
  lock = std::move(lock_file);
  lock_path = std::move(lock_file_path);
  sock_path = std::move(socket_path);
  return Outcome::Guarded;
}

Outcome Guard::State::hand_over(Fd& lock_file, const GuardPaths& paths, const std::string& message,
                                const Context& context) {
  const auto start = Clock::now();
  const auto elapsed = [&] { return Clock::now() - start; };
  for (;;) {
    auto sock = base::connect_unix(paths.socket);
    if (sock) {
      auto left = std::chrono::duration_cast<milliseconds>(context.give_up_after - elapsed());
      if (left < context.min_io_timeout) left = context.min_io_timeout;
      set_timeouts(sock->get(), left);
      if (base::write_all(sock->get(), message) && ::shutdown(sock->get(), SHUT_WR) == 0 &&
          read_one_byte(sock->get())) {
        return Outcome::HandedOver;
      }
      if (elapsed() >= context.give_up_after) return Outcome::GaveUp;
      continue;
    }
    // A path too long for a socket address, permission denied and the like: no retry helps.
    if (sock.error() != ENOENT && sock.error() != ECONNREFUSED) return Outcome::GaveUp;
    // Nobody serves the socket: the other instance is starting or just ending. Once it lets
    // go of the lock, this process is the first instance.
    if (take_lock(lock_file.get()) == 0) return become_first(std::move(lock_file), paths.lock, paths.socket);
    if (elapsed() >= context.give_up_after) return Outcome::GaveUp;
    std::this_thread::sleep_for(context.retry_pause);
  }
}

Guard::Guard() : m_state(std::make_unique<State>()) {}

Guard::~Guard() {
  if (m_state->thread.joinable()) {
    const char stop = 1;
    (void)!::write(m_state->stop_write.get(), &stop, 1);
    m_state->thread.join();
  }
}

Outcome Guard::claim(const Context& context, const std::optional<std::string>& file) {
  m_state->real_uid = context.real_uid;
  m_state->serve_timeout = context.serve_timeout;
  if (!context.exe_path) return Outcome::Unguarded;
  auto folder = runtime_folder(context.env, context.real_uid);
  if (!folder) return Outcome::Unguarded;
  const GuardPaths paths = guard_paths(*folder, name_key(*context.exe_path));

  // Never truncated and never removed: the lock lives on the open file, not its content.
  Fd lock_file(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_file) return Outcome::Unguarded;
  const int locked = take_lock(lock_file.get());
  if (locked == 0) return m_state->become_first(std::move(lock_file), paths.lock, paths.socket);
  // Only a lock that another process holds means another instance; a file system that cannot
  // lock (ENOLCK and the like) would otherwise keep the application from ever starting.
  if (locked != EWOULDBLOCK) return Outcome::Unguarded;

  auto message = encode(launch_for(file, context));
  if (!message) return Outcome::GaveUp;
  return m_state->hand_over(lock_file, paths, *message, context);
}

namespace {

void listener_loop(Fd listener, Fd stop, Callback callback, uid_t real_uid, milliseconds timeout) {
  base::set_thread_name("lunso-second-launch");
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // Out of descriptors and the like: do not spin while the condition lasts.
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        std::this_thread::sleep_for(milliseconds(100));
      }
      continue;
    }
    try {
      serve(connection.get(), callback, real_uid, timeout);
    } catch (...) {
      // One bad hand-over never ends the listener.
    }
  }
}

} // namespace

bool Guard::listen(Callback callback) {
  Fd listener;
  {
    std::lock_guard guard(m_state->listener_mutex);
    listener = std::move(m_state->listener);
  }
  if (!listener) return true;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    base::log::warn("[single-instance] no listener: " + base::last_os_error_text());
    return false;
  }
  Fd stop_read(pipe_fds[0]);
  Fd stop_write(pipe_fds[1]);
  try {
    m_state->thread = std::thread(listener_loop, std::move(listener), std::move(stop_read), std::move(callback),
                                  m_state->real_uid, m_state->serve_timeout);
  } catch (const std::system_error& e) {
    base::log::warn("[single-instance] no listener: " + base::os_error_text(e.code().value()));
    return false;
  }
  m_state->stop_write = std::move(stop_write);
  return true;
}

void Guard::release() {
  {
    std::lock_guard guard(m_state->listener_mutex);
    m_state->listener.reset();
  }
  std::lock_guard guard(m_state->mutex);
  if (m_state->lock && m_state->sock_path) {
    ::unlink(m_state->sock_path->c_str());
    ::flock(m_state->lock.get(), LOCK_UN);
  }
}

std::optional<std::string> Guard::lock_path() const {
  std::lock_guard guard(m_state->mutex);
  return m_state->lock_path;
}

// ---- The process's guard ---------------------------------------------------------------

namespace {
// Never destroyed: its listener serves until the process ends.
Guard& process_guard() {
  static Guard* guard = new Guard();
  return *guard;
}
} // namespace

bool claim(const std::optional<std::string>& file) {
  return runs_application(process_guard().claim(process_context(), file));
}

bool listen(Callback callback) { return process_guard().listen(std::move(callback)); }

void release() { process_guard().release(); }

std::optional<std::string> lock_path() { return process_guard().lock_path(); }

// ---- The application's callback --------------------------------------------------------

Callback second_launch_callback(shell::AppHandle& app, RaiseMain raise) {
  return [&app, raise = std::move(raise)](const Launch& launch) {
    if (launch.path) {
      auto opened = app.state().get<opened::Opened>();
      if (opened && opened->hand_over(*launch.path)) {
        try {
          app.emit("open-file", shell::Json());
        } catch (...) {
        }
      }
    }
    std::optional<std::string> token = choose_token(launch);
    try {
      app.post_main([raise, token = std::move(token)] {
        if (raise) raise(token);
      });
    } catch (...) {
    }
  };
}

void listen_for_second_launch(shell::AppHandle& app, RaiseMain raise) {
  listen(second_launch_callback(app, std::move(raise)));
}

} // namespace lunso::instance
