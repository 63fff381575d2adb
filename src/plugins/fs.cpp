#include "plugins/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/text.h"

namespace lunso::shell::plugins {

namespace {

constexpr int kMaxLinks = 40;
constexpr std::size_t kMaxWatchedFolders = 4096;
constexpr std::uint64_t kMaxReadChunk = 64ull * 1024 * 1024;
constexpr std::size_t kLineChunk = 64 * 1024;

constexpr std::array<std::string_view, 24> kFsCommands = {
    "copy_file", "create",   "exists",    "fstat",          "ftruncate",     "lstat",
    "mkdir",     "open",     "read",      "read_dir",       "read_file",     "read_text_file",
    "read_text_file_lines",  "read_text_file_lines_next",   "remove",        "rename",
    "seek",      "stat",     "truncate",  "unwatch",        "watch",         "write",
    "write_file", "write_text_file"};

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (!part.empty() && part != ".") out.emplace_back(part);
  }
  return out;
}

std::string join_name(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::expected<std::string, int> read_link(const std::string& path) {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() > 65536) return std::unexpected(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

std::string os_failure(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += base::lossy_utf8(path);
  out += ": ";
  out += base::os_error_text(err);
  return out;
}

using base::Fd;

std::expected<Bytes, int> read_all(int fd) {
  Bytes out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  unsigned char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

double millis(const struct timespec& t) {
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1000000);
}

Json file_info(const struct stat& st) {
  Json j = Json::object();
  j["isFile"] = S_ISREG(st.st_mode);
  j["isDirectory"] = S_ISDIR(st.st_mode);
  j["isSymlink"] = S_ISLNK(st.st_mode);
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  j["mtime"] = millis(st.st_mtim);
  j["atime"] = millis(st.st_atim);
  j["birthtime"] = nullptr;
  j["readonly"] = (st.st_mode & 0222) == 0;
  j["fileAttributes"] = nullptr;
  j["dev"] = static_cast<std::uint64_t>(st.st_dev);
  j["ino"] = static_cast<std::uint64_t>(st.st_ino);
  j["mode"] = static_cast<std::uint64_t>(st.st_mode);
  j["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
  j["uid"] = static_cast<std::uint64_t>(st.st_uid);
  j["gid"] = static_cast<std::uint64_t>(st.st_gid);
  j["rdev"] = static_cast<std::uint64_t>(st.st_rdev);
  j["blksize"] = static_cast<std::uint64_t>(st.st_blksize);
  j["blocks"] = static_cast<std::uint64_t>(st.st_blocks);
  return j;
}

// ---- resources ---------------------------------------------------------------------------------

struct FileHandle {
  std::mutex m;
  Fd fd;
};

struct LineReader {
  std::mutex m;
  Fd fd;
  std::string buffer;
  bool eof = false;
};

struct WatchSet {
  AppHandle* app = nullptr;
  std::string label;
  std::uint64_t rid = 0;
  bool recursive = false;
  std::optional<std::uint64_t> delay_ms;
  // Touched on the watch thread only.
  std::vector<GFileMonitor*> monitors;
  std::set<std::string> folders;
};

using Resource = std::variant<std::shared_ptr<FileHandle>, std::shared_ptr<LineReader>, std::shared_ptr<WatchSet>>;

// A thread of its own runs the file monitors, so that watching needs neither the toolkit's
// main loop nor a blocked worker.
class WatchThread {
 public:
  WatchThread() {
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    m_thread = std::thread([this] {
      g_main_context_push_thread_default(m_context);
      g_main_loop_run(m_loop);
      g_main_context_pop_thread_default(m_context);
    });
  }
  ~WatchThread() {
    call([this] { g_main_loop_quit(m_loop); });
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
  }

  // Runs `fn` on the watch thread and waits for it.
  void call(std::function<void()> fn) {
    if (std::this_thread::get_id() == m_thread.get_id()) {
      fn();
      return;
    }
    struct Job {
      std::function<void()> fn;
      std::promise<void> done;
    };
    auto* job = new Job{std::move(fn), {}};
    auto future = job->done.get_future();
    g_main_context_invoke_full(
        m_context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->fn();
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    future.wait();
  }

 private:
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  std::thread m_thread;
};

const char* event_kind(GFileMonitorEvent event) {
  switch (event) {
    case G_FILE_MONITOR_EVENT_CREATED: return "create";
    case G_FILE_MONITOR_EVENT_DELETED: return "remove";
    case G_FILE_MONITOR_EVENT_CHANGED: return "modify";
    case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED: return "attributes";
    case G_FILE_MONITOR_EVENT_RENAMED:
    case G_FILE_MONITOR_EVENT_MOVED_IN:
    case G_FILE_MONITOR_EVENT_MOVED_OUT:
    case G_FILE_MONITOR_EVENT_MOVED: return "rename";
    case G_FILE_MONITOR_EVENT_UNMOUNTED: return "other";
    default: return nullptr;  // "changes done" and "pre-unmount" add nothing the page needs
  }
}

std::string file_path(GFile* file) {
  if (!file) return {};
  char* p = g_file_get_path(file);
  std::string out = p ? p : "";
  g_free(p);
  return out;
}

std::expected<void, std::string> add_monitor(WatchSet& ws, const std::string& path, bool folder);

void on_monitor_changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data) {
  auto* ws = static_cast<WatchSet*>(data);
  const char* kind = event_kind(event);
  if (!kind) return;
  std::string path = file_path(file);
  Json paths = Json::array();
  paths.push_back(base::lossy_utf8(path));
  if (other) paths.push_back(base::lossy_utf8(file_path(other)));
  Json payload = Json::object();
  payload["rid"] = ws->rid;
  payload["kind"] = kind;
  payload["paths"] = std::move(paths);
  ws->app->emit_to(ws->label, kFsWatchEvent, payload);
  // A folder made inside a recursive watch is watched from now on.
  if (ws->recursive && (event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN) &&
      !path.empty() && ws->folders.size() < kMaxWatchedFolders && !ws->folders.contains(path)) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)add_monitor(*ws, path, true);
  }
}

std::expected<void, std::string> add_monitor(WatchSet& ws, const std::string& path, bool folder) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  auto flags = G_FILE_MONITOR_WATCH_MOVES;
  GFileMonitor* monitor = folder ? g_file_monitor_directory(file, flags, nullptr, &error)
                                 : g_file_monitor_file(file, flags, nullptr, &error);
  g_object_unref(file);
  if (!monitor) {
    std::string text = error && error->message ? error->message : "cannot watch";
    if (error) g_error_free(error);
    return std::unexpected("watch " + base::lossy_utf8(path) + ": " + text);
  }
  if (ws.delay_ms) g_file_monitor_set_rate_limit(monitor, static_cast<gint>(std::min<std::uint64_t>(*ws.delay_ms, 60000)));
  g_signal_connect(monitor, "changed", G_CALLBACK(on_monitor_changed), &ws);
  ws.monitors.push_back(monitor);
  if (folder) ws.folders.insert(path);
  return {};
}

void stop_monitors(WatchSet& ws) {
  for (GFileMonitor* m : ws.monitors) {
    g_signal_handlers_disconnect_by_data(m, &ws);
    g_file_monitor_cancel(m);
    g_object_unref(m);
  }
  ws.monitors.clear();
  ws.folders.clear();
}

// Folders below `root` (not through links), at most `limit` of them.
void collect_folders(const std::string& root, std::vector<std::string>& out, std::size_t limit) {
  std::vector<std::string> pending{root};
  while (!pending.empty() && out.size() < limit) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join_name(dir, name);
      struct stat st {};
      if (lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (out.size() >= limit) break;
      out.push_back(child);
      pending.push_back(child);
    }
    closedir(d);
  }
}

} // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// open(2) that never waits: opening a FIFO (or a device that waits for a peer) would otherwise
// hang the worker until someone opens the other end. Regular files behave as with a plain open.
int open_no_wait(const char* path, int flags, mode_t mode = 0) {
  const int fd = ::open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0 && !(flags & O_NONBLOCK)) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

} // namespace

std::expected<std::string, int> resolve_real(std::string_view path, FollowLast follow) {
  if (path.empty() || path.front() != '/' || base::has_nul(path)) return std::unexpected(EINVAL);
  std::vector<std::string> todo;
  auto push = [&todo](std::string_view p) {
    auto parts = split_components(p);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
  };
  push(path);
  std::string current = "/";
  int links = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      current = parent_dir(current);
      continue;
    }
    std::string next = join_name(current, name);
    if (missing || (todo.empty() && follow == FollowLast::No)) {
      current = std::move(next);
      continue;
    }
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(errno);
      missing = true;  // what follows does not exist yet: it stays as written
      current = std::move(next);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      auto target = read_link(next);
      if (!target) return std::unexpected(target.error());
      if (target->empty()) return std::unexpected(ENOENT);
      if (target->front() == '/') current = "/";
      push(*target);
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    current = std::move(next);
  }
  return current;
}

namespace {

// The scope with every "$VARIABLE" entry doubled by one that names the folder's real form,
// so that a base folder reached through a link still matches once links are resolved.
acl::PluginScope with_real_folders(const acl::PluginScope& scope, const acl::BaseFolders& folders) {
  auto folder_of = [&folders](std::string_view name) -> const std::string* {
    if (name == "APPCONFIG") return &folders.app_config;
    if (name == "APPDATA") return &folders.app_data;
    if (name == "APPLOCALDATA") return &folders.app_local_data;
    if (name == "APPCACHE") return &folders.app_cache;
    if (name == "APPLOG") return &folders.app_log;
    return nullptr;
  };
  auto expand = [&](const std::vector<Json>& entries) {
    std::vector<Json> out = entries;
    for (const Json& entry : entries) {
      auto pattern = base::get_string(entry, "path");
      if (!pattern || pattern->empty() || pattern->front() != '$') continue;
      std::size_t end = 1;
      while (end < pattern->size() && (((*pattern)[end] >= 'A' && (*pattern)[end] <= 'Z') || (*pattern)[end] == '_')) {
        ++end;
      }
      const std::string* folder = folder_of(std::string_view(*pattern).substr(1, end - 1));
      if (!folder || folder->empty()) continue;
      auto normal = acl::normalize_lexically(*folder);
      if (!normal) continue;
      auto real = resolve_real(*normal, FollowLast::Yes);
      if (!real || *real == *normal || real->find('*') != std::string::npos) continue;
      std::string rest = pattern->substr(end);
      if (!rest.empty() && rest.front() != '/') continue;
      Json extra = Json::object();
      extra["path"] = (*real == "/" ? std::string() : *real) + (rest.empty() && *real == "/" ? "/" : rest);
      out.push_back(std::move(extra));
    }
    return out;
  };
  acl::PluginScope out;
  out.allow = expand(scope.allow);
  out.deny = expand(scope.deny);
  return out;
}

} // namespace

struct FsPlugin::Impl {
  Impl(const acl::PluginScope& s, const acl::BaseFolders& folders, BaseDirectories d)
      : scope(with_real_folders(s, folders), folders), dirs(std::move(d)) {}
  ~Impl() { close_all(); }

  acl::FsScope scope;
  BaseDirectories dirs;

  std::mutex m;  // guards the resource table and the watch thread's creation
  std::map<std::uint64_t, Resource> resources;
  std::uint64_t next_rid = 1;
  std::unique_ptr<WatchThread> watcher;

  // `whole_tree`: the command acts on everything below the path too (remove, rename), so a path
  // holding a denied one is refused as well.
  std::expected<std::string, std::string> check(std::string_view path, std::optional<std::string_view> base_dir,
                                                FollowLast follow, bool whole_tree = false) const {
    if (base::has_nul(path)) return std::unexpected(acl::forbidden_path_text(path));
    std::string full(path);
    if (base_dir) {
      auto folder = dirs.resolve(*base_dir);
      if (!folder) return std::unexpected(folder.error());
      full = base::join_path(*folder, path);
    }
    auto lexical = scope.check(full);
    if (!lexical) return std::unexpected(acl::forbidden_path_text(full));
    auto real = resolve_real(*lexical, follow);
    if (!real) {
      if (real.error() == ELOOP) return std::unexpected(acl::forbidden_path_text(full));
      return std::unexpected(os_failure("resolve", full, real.error()));
    }
    if (*real != *lexical && !scope.is_allowed(*real)) return std::unexpected(acl::forbidden_path_text(full));
    if (whole_tree && (scope.holds_denied(*lexical) || scope.holds_denied(*real))) {
      return std::unexpected(acl::forbidden_path_text(full));
    }
    return std::move(*real);
  }

  bool widen(std::string_view path, const std::function<bool(std::string_view)>& allow) {
    if (!allow(path)) return false;
    auto normal = acl::normalize_lexically(path);
    if (!normal) return true;
    auto real = resolve_real(*normal, FollowLast::Yes);
    if (real && *real != *normal) allow(*real);
    return true;
  }

  std::uint64_t add(Resource r) {
    std::lock_guard lock(m);
    std::uint64_t rid = next_rid++;
    resources.emplace(rid, std::move(r));
    return rid;
  }

  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> get(std::uint64_t rid) {
    std::lock_guard lock(m);
    auto it = resources.find(rid);
    if (it == resources.end()) return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
    auto* p = std::get_if<std::shared_ptr<T>>(&it->second);
    if (!p) return std::unexpected("resource id " + std::to_string(rid) + " is not of the right kind");
    return *p;
  }

  WatchThread& watch_thread() {
    std::lock_guard lock(m);
    if (!watcher) watcher = std::make_unique<WatchThread>();
    return *watcher;
  }

  void stop_watch(const std::shared_ptr<WatchSet>& ws) {
    WatchThread* thread = nullptr;
    {
      std::lock_guard lock(m);
      thread = watcher.get();
    }
    if (thread) thread->call([ws] { stop_monitors(*ws); });
  }

  bool close(std::uint64_t rid) {
    Resource r;
    {
      std::lock_guard lock(m);
      auto it = resources.find(rid);
      if (it == resources.end()) return false;
      r = std::move(it->second);
      resources.erase(it);
    }
    if (auto* ws = std::get_if<std::shared_ptr<WatchSet>>(&r)) stop_watch(*ws);
    return true;  // handles close when their last user lets go
  }

  void close_all() {
    std::map<std::uint64_t, Resource> all;
    std::unique_ptr<WatchThread> thread;
    {
      std::lock_guard lock(m);
      all.swap(resources);
      thread = std::move(watcher);
    }
    if (thread) {
      thread->call([&all] {
        for (auto& [rid, r] : all) {
          if (auto* ws = std::get_if<std::shared_ptr<WatchSet>>(&r)) stop_monitors(**ws);
        }
      });
    }
  }

  std::optional<Reply> run(AppHandle& app, std::string_view command, const Invoke& call);
};

FsPlugin::FsPlugin(const acl::PluginScope& scope, const acl::BaseFolders& folders, BaseDirectories dirs)
    : m_impl(std::make_shared<Impl>(scope, folders, std::move(dirs))) {}

FsPlugin::~FsPlugin() { m_impl->close_all(); }

std::expected<std::string, std::string> FsPlugin::check(std::string_view path, std::optional<std::string_view> base_dir,
                                                        FollowLast follow) const {
  return m_impl->check(path, base_dir, follow);
}

bool FsPlugin::allow_directory(std::string_view path, bool recursive) {
  return m_impl->widen(path, [this, recursive](std::string_view p) { return m_impl->scope.allow_directory(p, recursive); });
}

bool FsPlugin::allow_file(std::string_view path) {
  return m_impl->widen(path, [this](std::string_view p) { return m_impl->scope.allow_file(p); });
}

bool FsPlugin::allow_dropped(std::string_view path) {
  if (base::has_nul(path)) return false;
  std::string text(path);
  struct stat st {};
  if (stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return allow_directory(path, true);
  return allow_file(path);
}

bool FsPlugin::close_resource(std::uint64_t rid) { return m_impl->close(rid); }

void FsPlugin::close_all() { m_impl->close_all(); }

std::optional<Reply> FsPlugin::invoke(AppHandle& app, std::string_view command, const Invoke& call) {
  return m_impl->run(app, command, call);
}

bool FsPlugin::handle(AppHandle& app, std::string_view command, Invoke&& call, Responder responder) {
  if (std::find(kFsCommands.begin(), kFsCommands.end(), command) == kFsCommands.end()) return false;
  std::shared_ptr<Impl> impl = m_impl;
  AppHandle* handle = &app;
  answer_blocking(app, std::move(responder),
                  [impl, handle, command = std::string(command), call = std::move(call)]() -> Reply {
                    auto reply = impl->run(*handle, command, call);
                    return reply ? std::move(*reply) : reject("Command plugin:fs|" + command + " not found");
                  });
  return true;
}

// ---- the commands --------------------------------------------------------------------------------

namespace {

// The bytes of a JSON "data" value: an array of byte values.
std::expected<Bytes, std::string> bytes_of(const CallArgs& args, const Json& data) {
  if (!data.is_array()) return std::unexpected(args.wrong_type("data", data, "a sequence of bytes"));
  Bytes out;
  out.reserve(data.size());
  for (const Json& b : data) {
    auto v = base::as_uint(b);
    if (!v || *v > 255) return std::unexpected(args.wrong_type("data", b, "a byte"));
    out.push_back(static_cast<unsigned char>(*v));
  }
  return out;
}

int open_flags(bool read, bool write, bool append, bool truncate, bool create, bool create_new) {
  int flags = O_CLOEXEC | O_NOFOLLOW;
  if (read && (write || append)) {
    flags |= O_RDWR;
  } else if (write || append) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (append) flags |= O_APPEND;
  if (truncate) flags |= O_TRUNC;
  if (create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (create) {
    flags |= O_CREAT;
  }
  return flags;
}

mode_t mode_of(std::optional<std::uint64_t> mode, mode_t fallback) {
  return mode ? static_cast<mode_t>(*mode & 07777) : fallback;
}

std::expected<void, int> make_folders(const std::string& path, mode_t mode, bool recursive) {
  if (!recursive) {
    if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(errno);
    return {};
  }
  std::string current;
  for (const auto& part : split_components(path)) {
    current += '/';
    current += part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(err);
  }
  return {};
}

} // namespace

std::optional<Reply> FsPlugin::Impl::run(AppHandle& app, std::string_view command, const Invoke& call) {
  // Raw writes carry their path and options in headers; they are read as if they were JSON.
  Invoke view;
  const Invoke* source = &call;
  const Bytes* raw = std::get_if<Bytes>(&call.body);
  if (raw && (command == "write_file" || command == "write_text_file" || command == "write")) {
    Json args = Json::object();
    auto header = [&call](const char* name) -> std::optional<std::string> {
      auto it = call.headers.find(name);
      if (it == call.headers.end()) return std::nullopt;
      return percent_decode(it->second);
    };
    if (command == "write") {
      if (auto rid = header("rid")) {
        auto parsed = base::parse_strict(*rid);
        args["rid"] = parsed ? *parsed : Json(*rid);
      }
    } else {
      if (auto path = header("path")) args["path"] = *path;
      if (auto options = header("options")) {
        auto parsed = base::parse_strict(*options);
        if (!parsed) return reject(invalid_args_text("options", command, parsed.error()));
        args["options"] = std::move(*parsed);
      }
    }
    view.command = call.command;
    view.body = std::move(args);
    view.webview_label = call.webview_label;
    view.window_label = call.window_label;
    source = &view;
  }
  CallArgs args(command, *source);

  auto path_of = [&](std::string_view key, std::string_view base_key, FollowLast follow,
                     bool whole_tree = false) -> std::expected<std::pair<std::string, std::string>, std::string> {
    auto text = args.string(key);
    if (!text) return std::unexpected(text.error());
    auto base_dir = args.option_string("options", base_key);
    if (!base_dir) return std::unexpected(base_dir.error());
    std::optional<std::string_view> base;
    if (*base_dir) base = **base_dir;
    auto real = check(*text, base, follow, whole_tree);
    if (!real) return std::unexpected(real.error());
    return std::make_pair(std::move(*text), std::move(*real));
  };
  auto rid_of = [&]() -> std::expected<std::uint64_t, std::string> { return args.uint("rid"); };
  auto handle_of = [&]() -> std::expected<std::shared_ptr<FileHandle>, std::string> {
    auto rid = rid_of();
    if (!rid) return std::unexpected(rid.error());
    return get<FileHandle>(*rid);
  };

  if (command == "read_file" || command == "read_text_file") {
    auto p = path_of("path", "baseDir", FollowLast::Yes);
    if (!p) return reject(p.error());
    Fd fd(open_no_wait(p->second.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return reject(os_failure("open", p->first, errno));
    auto data = read_all(fd.get());
    if (!data) return reject(os_failure("read", p->first, data.error()));
    if (command == "read_file") return Reply(std::move(*data));
    return Reply(Json(base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))));
  }

  if (command == "read_text_file_lines") {
    auto p = path_of("path", "baseDir", FollowLast::Yes);
    if (!p) return reject(p.error());
    auto reader = std::make_shared<LineReader>();
    reader->fd = Fd(open_no_wait(p->second.c_str(), O_RDONLY | O_CLOEXEC));
    if (reader->fd.get() < 0) return reject(os_failure("open", p->first, errno));
    return Reply(Json(add(reader)));
  }

  if (command == "read_text_file_lines_next") {
    auto rid = rid_of();
    if (!rid) return reject(rid.error());
    auto reader = get<LineReader>(*rid);
    if (!reader) return reject(reader.error());
    std::unique_lock lock((*reader)->m);
    LineReader& r = **reader;
    auto line = [](std::string text) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      return Reply(Json(base::lossy_utf8(text)));
    };
    while (true) {
      auto nl = r.buffer.find('\n');
      if (nl != std::string::npos) {
        std::string text = r.buffer.substr(0, nl);
        r.buffer.erase(0, nl + 1);
        return line(std::move(text));
      }
      if (r.eof) {
        if (!r.buffer.empty()) return line(std::exchange(r.buffer, {}));
        lock.unlock();
        close(*rid);  // the last line has been read: the reader is done
        return Reply(Json(nullptr));
      }
      char chunk[kLineChunk];
      ssize_t n = ::read(r.fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return reject(os_failure("read", "rid " + std::to_string(*rid), errno));
      }
      if (n == 0) {
        r.eof = true;
      } else {
        r.buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  if (command == "read_dir") {
    auto p = path_of("path", "baseDir", FollowLast::Yes);
    if (!p) return reject(p.error());
    DIR* d = opendir(p->second.c_str());
    if (!d) return reject(os_failure("read directory", p->first, errno));
    std::vector<std::pair<std::string, Json>> entries;
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const unsigned char type = base::entry_type(d, e).value_or(DT_UNKNOWN);
      Json entry = Json::object();
      entry["name"] = base::lossy_utf8(name);
      entry["isDirectory"] = type == DT_DIR;
      entry["isFile"] = type == DT_REG;
      entry["isSymlink"] = type == DT_LNK;
      entries.emplace_back(std::string(name), std::move(entry));
    }
    closedir(d);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& [name, entry] : entries) out.push_back(std::move(entry));
    return Reply(std::move(out));
  }

  if (command == "exists") {
    auto p = path_of("path", "baseDir", FollowLast::Yes);
    if (!p) return reject(p.error());
    struct stat st {};
    return Reply(Json(::stat(p->second.c_str(), &st) == 0));
  }

  if (command == "stat" || command == "lstat") {
    bool follow = command == "stat";
    auto p = path_of("path", "baseDir", follow ? FollowLast::Yes : FollowLast::No);
    if (!p) return reject(p.error());
    struct stat st {};
    int r = follow ? ::stat(p->second.c_str(), &st) : ::lstat(p->second.c_str(), &st);
    if (r != 0) return reject(os_failure(command, p->first, errno));
    return Reply(file_info(st));
  }

  if (command == "fstat") {
    auto h = handle_of();
    if (!h) return reject(h.error());
    std::lock_guard lock((*h)->m);
    struct stat st {};
    if (::fstat((*h)->fd.get(), &st) != 0) return reject(os_failure("fstat", "rid", errno));
    return Reply(file_info(st));
  }

  if (command == "mkdir") {
    auto p = path_of("path", "baseDir", FollowLast::No);
    if (!p) return reject(p.error());
    auto recursive = args.option_bool("options", "recursive");
    if (!recursive) return reject(recursive.error());
    auto mode = args.option_uint("options", "mode");
    if (!mode) return reject(mode.error());
    if (auto r = make_folders(p->second, mode_of(*mode, 0777), recursive->value_or(false)); !r) {
      return reject(os_failure("create directory", p->first, r.error()));
    }
    return Reply(Json(nullptr));
  }

  if (command == "create" || command == "open") {
    auto p = path_of("path", "baseDir", FollowLast::Yes);
    if (!p) return reject(p.error());
    int flags = 0;
    mode_t mode = 0666;
    if (command == "create") {
      flags = open_flags(true, true, false, true, true, false);
    } else {
      std::optional<bool> o[6];
      const char* keys[6] = {"read", "write", "append", "truncate", "create", "createNew"};
      for (int i = 0; i < 6; ++i) {
        auto v = args.option_bool("options", keys[i]);
        if (!v) return reject(v.error());
        o[i] = *v;
      }
      bool read = o[0].value_or(false), write = o[1].value_or(false), append = o[2].value_or(false);
      bool create = o[4].value_or(false), create_new = o[5].value_or(false);
      if (!read && !write && !append) read = true;
      if ((create || create_new || o[3].value_or(false)) && !write && !append) {
        return reject("open " + base::lossy_utf8(p->first) + ": creating or truncating needs write or append access");
      }
      auto m = args.option_uint("options", "mode");
      if (!m) return reject(m.error());
      mode = mode_of(*m, 0666);
      flags = open_flags(read, write, append, o[3].value_or(false), create, create_new);
    }
    auto handle = std::make_shared<FileHandle>();
    handle->fd = Fd(open_no_wait(p->second.c_str(), flags, mode));
    if (handle->fd.get() < 0) return reject(os_failure("open", p->first, errno));
    return Reply(Json(add(handle)));
  }

  if (command == "read") {
    auto h = handle_of();
    if (!h) return reject(h.error());
    auto len = args.uint("len");
    if (!len) return reject(len.error());
    std::size_t want = static_cast<std::size_t>(std::min(*len, kMaxReadChunk));
    std::lock_guard lock((*h)->m);
    Bytes out(want);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::read((*h)->fd.get(), out.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return reject(os_failure("read", "rid", errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return Reply(std::move(out));
  }

  if (command == "write") {
    auto h = handle_of();
    if (!h) return reject(h.error());
    Bytes data;
    if (raw) {
      data = *raw;
    } else {
      const Json* d = args.find("data");
      if (!d) return reject(args.missing("data"));
      auto b = bytes_of(args, *d);
      if (!b) return reject(b.error());
      data = std::move(*b);
    }
    std::lock_guard lock((*h)->m);
    if (auto r = base::write_fully((*h)->fd.get(), data.data(), data.size()); !r) return reject(os_failure("write", "rid", r.error()));
    return Reply(Json(static_cast<std::uint64_t>(data.size())));
  }

  if (command == "seek") {
    auto offset = args.int64("offset");
    if (!offset) return reject(offset.error());
    auto whence = args.uint("whence");
    if (!whence) return reject(whence.error());
    if (*whence > 2) return reject(invalid_args_text("whence", command, "expected 0 (start), 1 (current) or 2 (end)"));
    auto h = handle_of();
    if (!h) return reject(h.error());
    int w = *whence == 0 ? SEEK_SET : *whence == 1 ? SEEK_CUR : SEEK_END;
    std::lock_guard lock((*h)->m);
    off_t at = ::lseek((*h)->fd.get(), static_cast<off_t>(*offset), w);
    if (at < 0) return reject(os_failure("seek", "rid", errno));
    return Reply(Json(static_cast<std::uint64_t>(at)));
  }

  if (command == "ftruncate") {
    auto h = handle_of();
    if (!h) return reject(h.error());
    auto len = args.optional_uint("len");
    if (!len) return reject(len.error());
    std::lock_guard lock((*h)->m);
    if (::ftruncate((*h)->fd.get(), static_cast<off_t>(len->value_or(0))) != 0) {
      return reject(os_failure("truncate", "rid", errno));
    }
    return Reply(Json(nullptr));
  }

  if (command == "truncate") {
    auto p = path_of("path", "baseDir", FollowLast::Yes);
    if (!p) return reject(p.error());
    auto len = args.optional_uint("len");
    if (!len) return reject(len.error());
    Fd fd(open_no_wait(p->second.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || ::ftruncate(fd.get(), static_cast<off_t>(len->value_or(0))) != 0) {
      return reject(os_failure("truncate", p->first, errno));
    }
    return Reply(Json(nullptr));
  }

  if (command == "remove") {
    auto p = path_of("path", "baseDir", FollowLast::No, true);
    if (!p) return reject(p.error());
    auto recursive = args.option_bool("options", "recursive");
    if (!recursive) return reject(recursive.error());
    struct stat st {};
    if (::lstat(p->second.c_str(), &st) != 0) return reject(os_failure("remove", p->first, errno));
    if (S_ISDIR(st.st_mode)) {
      if (recursive->value_or(false)) {
        std::error_code ec;
        std::filesystem::remove_all(p->second, ec);  // links inside are removed, never followed
        if (ec) return reject(os_failure("remove", p->first, ec.value()));
      } else if (::rmdir(p->second.c_str()) != 0) {
        return reject(os_failure("remove", p->first, errno));
      }
    } else if (::unlink(p->second.c_str()) != 0) {
      return reject(os_failure("remove", p->first, errno));
    }
    return Reply(Json(nullptr));
  }

  if (command == "rename") {
    auto from = path_of("oldPath", "oldPathBaseDir", FollowLast::No, true);
    if (!from) return reject(from.error());
    auto to = path_of("newPath", "newPathBaseDir", FollowLast::No, true);
    if (!to) return reject(to.error());
    if (::rename(from->second.c_str(), to->second.c_str()) != 0) return reject(os_failure("rename", from->first, errno));
    return Reply(Json(nullptr));
  }

  if (command == "copy_file") {
    auto from = path_of("fromPath", "fromPathBaseDir", FollowLast::Yes);
    if (!from) return reject(from.error());
    auto to = path_of("toPath", "toPathBaseDir", FollowLast::Yes);
    if (!to) return reject(to.error());
    Fd in(open_no_wait(from->second.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return reject(os_failure("open", from->first, errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return reject(os_failure("copy", from->first, errno));
    if (S_ISDIR(st.st_mode)) return reject(os_failure("copy", from->first, EISDIR));
    Fd out(open_no_wait(to->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
    if (out.get() < 0) return reject(os_failure("open", to->first, errno));
    unsigned char buffer[65536];
    while (true) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return reject(os_failure("read", from->first, errno));
      }
      if (n == 0) break;
      if (auto r = base::write_fully(out.get(), buffer, static_cast<std::size_t>(n)); !r) {
        return reject(os_failure("write", to->first, r.error()));
      }
    }
    return Reply(Json(nullptr));
  }

  if (command == "write_file" || command == "write_text_file") {
    auto p = path_of("path", "baseDir", FollowLast::Yes);
    if (!p) return reject(p.error());
    Bytes data;
    if (raw) {
      data = *raw;
    } else if (command == "write_file") {
      const Json* d = args.find("data");
      if (!d) return reject(args.missing("data"));
      auto b = bytes_of(args, *d);
      if (!b) return reject(b.error());
      data = std::move(*b);
    } else {
      auto text = args.string("data");
      if (!text) return reject(text.error());
      data.assign(text->begin(), text->end());
    }
    std::optional<bool> append, create, create_new;
    for (auto [key, slot] : {std::pair{"append", &append}, {"create", &create}, {"createNew", &create_new}}) {
      auto v = args.option_bool("options", key);
      if (!v) return reject(v.error());
      *slot = *v;
    }
    auto mode = args.option_uint("options", "mode");
    if (!mode) return reject(mode.error());
    int flags = open_flags(false, true, append.value_or(false), !append.value_or(false), create.value_or(true),
                           create_new.value_or(false));
    Fd fd(open_no_wait(p->second.c_str(), flags, mode_of(*mode, 0666)));
    if (fd.get() < 0) return reject(os_failure("open", p->first, errno));
    if (auto r = base::write_fully(fd.get(), data.data(), data.size()); !r) return reject(os_failure("write", p->first, r.error()));
    return Reply(Json(nullptr));
  }

  if (command == "watch") {
    auto texts = args.strings("paths");
    if (!texts) return reject(texts.error());
    auto base_dir = args.option_string("options", "baseDir");
    if (!base_dir) return reject(base_dir.error());
    auto recursive = args.option_bool("options", "recursive");
    if (!recursive) return reject(recursive.error());
    auto delay = args.option_uint("options", "delayMs");
    if (!delay) return reject(delay.error());
    std::vector<std::pair<std::string, bool>> targets;  // real path, is a folder
    for (const auto& text : *texts) {
      std::optional<std::string_view> base;
      if (*base_dir) base = **base_dir;
      auto real = check(text, base, FollowLast::Yes);
      if (!real) return reject(real.error());
      struct stat st {};
      if (::stat(real->c_str(), &st) != 0) return reject(os_failure("watch", text, errno));
      targets.emplace_back(*real, S_ISDIR(st.st_mode));
    }
    std::vector<std::pair<std::string, bool>> all = targets;
    if (recursive->value_or(false)) {
      std::vector<std::string> below;
      for (const auto& [path, folder] : targets) {
        if (folder) collect_folders(path, below, kMaxWatchedFolders);
      }
      for (auto& f : below) all.emplace_back(std::move(f), true);
    }
    auto ws = std::make_shared<WatchSet>();
    ws->app = &app;
    ws->label = call.webview_label;
    ws->recursive = recursive->value_or(false);
    ws->delay_ms = *delay;
    std::uint64_t rid = add(ws);
    ws->rid = rid;
    std::expected<void, std::string> started;
    watch_thread().call([&] {
      for (const auto& [path, folder] : all) {
        if (ws->folders.contains(path)) continue;
        auto r = add_monitor(*ws, path, folder);
        if (!r) {
          started = std::unexpected(r.error());
          stop_monitors(*ws);
          return;
        }
      }
    });
    if (!started) {
      close(rid);
      return reject(started.error());
    }
    return Reply(Json(rid));
  }

  if (command == "unwatch") {
    auto rid = rid_of();
    if (!rid) return reject(rid.error());
    auto ws = get<WatchSet>(*rid);
    if (!ws) return reject(ws.error());
    close(*rid);
    return Reply(Json(nullptr));
  }

  return std::nullopt;
}

} // namespace lunso::shell::plugins
