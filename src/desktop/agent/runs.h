#pragma once
// The agent registry: every running agent tool is a `Run` under a numeric id, owned by the window
// that started it. Each run has an input writer, an error reader keeping the last 2000 bytes of
// standard error, and an output thread that sends "agent-line" for each output line and one
// "agent-exit" at the end, to the run's window only. The registry also holds the one sign-in
// process and which window holds which chat. Its three locks are never held together.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/child_process.h"
#include "base/fd.h"
#include "desktop/agent/spawner.h"
#include "shell/app_handle.h"
#include "shell/event_backlog.h"
#include "shell/types.h"

namespace lunso::agent {

// An unbounded channel of byte strings into a child's standard input. It closes when its last
// sender is dropped; a send fails once the writer has ended (a failed write, or the channel closed).
class InputSender {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    std::size_t senders = 0;
    bool writer_gone = false;
  };

  explicit InputSender(std::shared_ptr<State> state);
  InputSender(const InputSender& other);
  InputSender& operator=(const InputSender& other);
  InputSender(InputSender&& other) noexcept : m_state(std::move(other.m_state)) {}
  InputSender& operator=(InputSender&& other) noexcept;
  ~InputSender();

  // False when the writer has ended.
  bool send(std::string bytes);

 private:
  void drop();
  std::shared_ptr<State> m_state;
};

// Starts the writer thread on the child's standard input: it writes each string whole, in order,
// and ends (closing the input) when every sender is gone or a write fails.
std::pair<InputSender, std::thread> stdin_writer(base::Fd input);

struct OwnServer {
  std::string password;
  std::uint16_t port = 0;
};
struct ExtraServer {
  std::string dir;
  bool ignore_config = false;
};
// How a fork reaches an opencode run's sessions.
using OpenCodeFork = std::variant<OwnServer, ExtraServer>;

struct Run {
  InputSender input;  // the channel's only lasting sender
  std::string label;
  std::optional<OpenCodeFork> fork;
  std::uint32_t pid = 0;  // also the process group
  ChildRef child;
};

class Agents {
 public:
  Agents();

  // The runs of the window `label`, removed from the registry.
  std::vector<Run> take_window_runs(std::string_view label);
  // Kills every run and the sign-in, each on its own thread, and returns when all are done.
  void kill_all();
  // A destroyed window: its chat claims go, its runs and its sign-in are killed (not awaited).
  void window_destroyed(std::string_view label);

  // The chat the window `label` holds, or nothing.
  std::optional<std::string> chat_held_by(std::string_view label) const;
  // The window claims `chat` (or gives its claim up); the label of another holder, or nothing.
  std::optional<std::string> claim_chat(std::string_view label, const std::optional<std::string>& chat);
  // Who holds `chat`, when that is not the window `label`.
  std::optional<std::string> chat_holder(std::string_view label, const std::string& chat) const;

  // Returns once every run's output thread has sent its "agent-exit" and let go of the
  // application handle.
  void wait_output_threads();
  // The same for at most `limit`; false when some are still running.
  bool wait_output_threads(std::chrono::milliseconds limit);
  // Ends the reading of every run's pipes for good, as if they had closed: a process that left
  // the run's group can keep them open. Its output threads then finish.
  void stop_output();
  // Readable once stop_output was called.
  int stop_fd() const { return m_stop.get(); }
  // Counted by register_run and by each output thread at its very end.
  void output_thread_started();
  void output_thread_ended();

  // The most one "agent-line" event carries: a longer line goes out in pieces of this size, each
  // an event of its own, so that neither an event nor what a run holds grows with a line. Set
  // before any run starts (tests make it small).
  static constexpr std::size_t kMaxLinePiece = 64 * 1024 * 1024;
  std::size_t max_line_piece = kMaxLinePiece;
  // What one run may have on its way to its page before it stops reading its tool's output.
  std::size_t output_share = shell::kSourceShare;

  mutable std::mutex runs_mutex;
  std::map<std::uint64_t, Run> runs;
  std::atomic<std::uint64_t> next_id{0};
  mutable std::mutex login_mutex;
  std::optional<Run> login;  // the sign-in slot
  mutable std::mutex chats_mutex;
  std::map<std::string, std::string> chats;  // chat id -> window label

 private:
  std::mutex m_threads_mutex;
  std::condition_variable m_threads_done;
  std::size_t m_output_threads = 0;
  base::Fd m_stop;  // an eventfd
};

// Turns a child spawned with three piped streams into a registered run of the window `label`
// and answers its id; "no stdin", "no stdout" or "no stderr" when one is missing (no id drawn).
// The run's threads keep `app` and may send events before this returns.
std::expected<std::uint64_t, std::string> register_run(shell::AppHandle& app, const std::shared_ptr<Agents>& agents,
                                                       std::string label, base::Child child,
                                                       std::optional<OpenCodeFork> fork);

// "agent_write": the line without trailing white space, plus "\n", queued for the run.
std::expected<void, std::string> write_line(Agents& agents, std::uint64_t run, std::string_view line);
// "agent_stop": kills the run's group on a thread of its own; the run stays registered until
// its exit is seen.
void stop_run(Agents& agents, std::uint64_t run);
// "agent_stop_all": removes and kills the runs of the window `label`.
void stop_window_runs(Agents& agents, std::string_view label);

// `end_tree` on a detached thread of its own.
void kill_tree_later(ChildRef child, std::uint32_t pid);

// The window hook, after the tray and the app-window registry: a destroyed window loses its
// runs, its sign-in and its chat claims.
void on_window_event(shell::AppHandle& app, std::string_view label, const shell::WindowEvent& event);

// At exit, once the main loop has ended; nothing when `Agents` was never registered.
void kill_all_runs(shell::AppHandle& app);

// Waits until no run's output thread uses `app` any more (after kill_all_runs, before `app`
// goes away); nothing when `Agents` was never registered. Runs still reading after `limit`
// (something outside their group holds a pipe) have their pipes closed and are waited for.
void wait_run_threads(shell::AppHandle& app, std::chrono::milliseconds limit);

} // namespace lunso::agent
