#pragma once
// One application instance per executable path and user. The first instance holds an
// exclusive lock on "lunso-<key>.lock" and listens on the Unix socket "lunso-<key>.sock"
// beside it; a later launch finds the lock taken, hands its file and activation token over
// that socket and ends. The running instance serves those hand-overs on the thread
// "lunso-second-launch".
//
// Everything here is plain POSIX; what the GTK side does with a hand-over (raising "main")
// comes in as a callback.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/windows/launch_message.h"

namespace lunso::shell {
class AppHandle;
}

namespace lunso::instance {

using Callback = std::function<void(const Launch&)>;

// ---- Where the guard's files live ------------------------------------------------------

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// The key naming the files: fnv1a64 of the executable's path as 16 lowercase hex digits.
std::string name_key(std::string_view exe_path);

// The raw values of the environment variables that choose the folder.
struct FolderEnv {
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> cache_home;   // XDG_CACHE_HOME
  std::optional<std::string> home;         // HOME
};

// The folder for the lock and socket files: an absolute XDG_RUNTIME_DIR as it is; otherwise
// "lunso-run" in the cache folder, created when missing, used only when it is a real folder
// owned by `real_uid`, its mode narrowed to 0700 when it grants group or others anything.
// None means: run without the guard.
std::optional<std::string> runtime_folder(const FolderEnv& env, uid_t real_uid);

struct GuardPaths {
  std::string lock;    // <folder>/lunso-<key>.lock
  std::string socket;  // <folder>/lunso-<key>.sock
};
GuardPaths guard_paths(std::string_view folder, std::string_view key);

// ---- Claiming --------------------------------------------------------------------------

// Everything a claim reads from the process, gathered so that tests can run several guards
// in one process with their own folders and shorter time limits.
struct Context {
  std::optional<std::string> exe_path;     // the target of "/proc/self/exe"; none: unguarded
  FolderEnv env;
  std::optional<std::string> current_dir;  // for a relative file argument
  std::optional<std::string> activation;   // set, valid UTF-8 and not empty, else none
  std::optional<std::string> startup;
  uid_t real_uid = 0;
  // The second launch's attempts end this long after the first one.
  std::chrono::milliseconds give_up_after{5000};
  std::chrono::milliseconds retry_pause{100};
  std::chrono::milliseconds min_io_timeout{100};
  // How long the first instance waits for one hand-over's message, and for its reply.
  std::chrono::milliseconds serve_timeout{1000};
};

// The context of this process: its executable, environment, current folder and real user.
Context process_context();

// The launch a second process sends: the file made absolute against the current folder
// (no path when that is unknown), and the two tokens.
Launch launch_for(const std::optional<std::string>& file, const Context& context);

// The first token that a raised window should be presented with: the activation token when
// there is one (even empty), else the startup id.
std::optional<std::string> choose_token(const Launch& launch);

enum class Outcome {
  Guarded,     // this process is the first instance and holds the guard
  Unguarded,   // the guard could not be set up; this process runs without it
  HandedOver,  // another instance holds the lock and acknowledged the hand-over
  GaveUp,      // another instance holds the lock; the hand-over did not complete
};

// True for the outcomes with which the process goes on as the application.
constexpr bool runs_application(Outcome outcome) {
  return outcome == Outcome::Guarded || outcome == Outcome::Unguarded;
}

// Serves one accepted connection: checks the peer's user, reads one message (at most
// kMaxMessage + 1 bytes within `timeout`), passes an accepted launch to the callback and then
// answers the byte 0x01. A rejected message, another user's peer or a callback that throws
// gets no answer. Closing the connection is left to the caller.
void serve(int connection, const Callback& callback, uid_t real_uid, std::chrono::milliseconds timeout);

// One guard. The process has one (below); tests make their own.
class Guard {
 public:
  Guard();
  ~Guard();  // stops a listener thread started by `listen` and closes what is still held
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Called once, first thing in application mode, with the file argument (unchecked).
  // A second process hands the launch over, trying until `give_up_after`; when the other
  // instance lets go of its lock meanwhile, this process takes it and becomes the first.
  Outcome claim(const Context& context, const std::optional<std::string>& file);

  // Starts the thread "lunso-second-launch" that serves hand-overs one after another with
  // `callback`. Does nothing when unguarded or already listening. False when the thread could
  // not be started (a warning record is made; the process goes on without a listener).
  bool listen(Callback callback);

  // At exit: closes a listening socket the thread has not taken, removes the socket file and
  // unlocks the lock file (which stays on disk and open).
  void release();

  // The lock file's path once this process is the guarded first instance.
  std::optional<std::string> lock_path() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// ---- The process-wide guard ------------------------------------------------------------

// process_context() and the process's guard; true when the process goes on as the application,
// false when it handed over (or tried to) and start-up must return with status 0.
bool claim(const std::optional<std::string>& file);
bool listen(Callback callback);
void release();
// LOCK_PATH: read by the restart of the self-update from any thread.
std::optional<std::string> lock_path();

// ---- The application's second-launch callback ------------------------------------------

// Runs on the main thread for every second launch: bring "main" forward and, when a token
// is given, present it with that token (the GTK side supplies this).
using RaiseMain = std::function<void(const std::optional<std::string>& token)>;

// The callback the application listens with: a launch's file goes to the shared `Opened`
// (when registered) and, when accepted, "open-file" (payload null) goes to every window;
// then `raise` is posted to the main thread with the chosen token.
Callback second_launch_callback(shell::AppHandle& app, RaiseMain raise);

// The setup step's call: listen with second_launch_callback on the process guard.
void listen_for_second_launch(shell::AppHandle& app, RaiseMain raise);

} // namespace lunso::instance
