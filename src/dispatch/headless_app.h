#pragma once
// The application without windows: for tests and the command harness. Events go to the
// sinks added to it and are not kept (an `EventLog` keeps them for a test), main-thread posts
// queue up until the "main" thread (the one that made the object) drains them, and tasks run on
// threads of their own, or on the program's runtime when one is given (benchmarks measure the
// program as it runs).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acl/access_control.h"
#include "dispatch/dispatcher.h"
#include "shell/app_handle.h"
#include "shell/invoke.h"
#include "shell/state_registry.h"

namespace lunso::dispatch {

// An event as it leaves; the views hold only while the sink that is given it runs.
struct EventView {
  std::string_view name;
  std::optional<std::string_view> target;  // none: sent to every window
  const Json& payload;
};

class HeadlessApp : public shell::AppHandle {
 public:
  using EventSink = std::function<void(const EventView&)>;

  HeadlessApp();
  // Waits for every task still running, draining main-thread posts meanwhile.
  ~HeadlessApp() override;
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  shell::StateRegistry& state() override { return m_state; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  bool on_main_thread() const override;
  void post_main(std::function<void()> fn) override;
  // From now on tasks and blocking jobs are handed to these (the program's runtime, say:
  // its workers and blocking pool), which answer whether they took them. What they run
  // must end before this object does.
  using Submit = std::function<bool(std::function<void()>)>;
  void run_tasks_with(Submit spawn, Submit spawn_blocking);
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> job) override;
  void exit(int status) override;
  void restart() override;

  // Runs the main-thread posts queued so far (and those they queue); returns how many ran.
  // Call it on the main thread.
  std::size_t run_pending();
  // Runs posts until `done` holds or `limit` passes; true when `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Wakes a `run_until` waiting on another thread's progress (events, exits and the end
  // of a task wake it by themselves).
  void wake();

  // Every event from now on goes to `sink` too, on the emitting thread, after the sinks added
  // before it. A sink lives as long as this object.
  void add_event_sink(EventSink sink);

  std::optional<int> exit_status() const;
  int restarts() const;

 private:
  void deliver(const EventView& event);
  void start_thread(std::function<void()> fn);
  // Hands `fn` to `submit`, counted in m_running until it returns.
  void start_counted(std::function<void()> fn, const Submit& submit);
  void reap_finished();

  shell::StateRegistry m_state;
  const std::thread::id m_main;

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::uint64_t m_wakes = 0;  // counts wakes, so that a waiter never misses one
  std::deque<std::function<void()>> m_posts;
  std::vector<EventSink> m_sinks;
  std::optional<int> m_exit_status;
  int m_restarts = 0;

  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under m_mutex when the task has returned
  };
  std::list<Task> m_tasks;
  Submit m_spawn;
  Submit m_spawn_blocking;
  std::size_t m_running = 0;  // tasks handed to m_spawn or m_spawn_blocking that have not returned
};

struct RecordedEvent {
  std::string name;
  std::optional<std::string> target;  // none: sent to every window
  Json payload;
};

// A copy of every event the application emits from its making on, for a test to read.
class EventLog {
 public:
  explicit EventLog(HeadlessApp& app);
  std::vector<RecordedEvent> events() const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<RecordedEvent> events;
  };
  std::shared_ptr<Shared> m_shared;  // the sink's own reference outlives this object
};

// The calling page of a harness call.
struct Caller {
  std::string webview_label = "main";
  std::string window_label = "main";
  std::string origin = std::string(acl::kAssetOrigin);
};

// A call from the app page of the window `label`, as the shell hands it to the dispatcher.
shell::Invoke app_page_call(std::string command, shell::Body body = Json::object(), std::string_view label = "main");

// Calls commands by name the way a page would: access check, dispatch, and the reply as
// the page sees it (a JSON value, bytes, or the rejection string).
class Harness {
 public:
  using Registrar = std::function<void(Dispatcher&)>;

  // `register_handlers` installs the command handlers; a table command without one answers
  // "notImplemented" after its arguments are taken.
  explicit Harness(Registrar register_handlers = {}, DispatchHooks hooks = {});

  HeadlessApp& app() { return m_app; }
  Dispatcher& dispatcher() { return m_dispatcher; }
  const acl::AccessControl& access() const { return m_access; }

  // From the app page of the window `label` ("main" by default).
  shell::Reply call(std::string_view name, shell::Body body = Json::object(), shell::Headers headers = {},
                    std::string_view label = "main");
  // From any page.
  shell::Reply call_from(const Caller& caller, std::string_view name, shell::Body body = Json::object(),
                         shell::Headers headers = {});

  // Time a call may take before the harness gives up on it.
  void set_time_limit(std::chrono::milliseconds limit) { m_limit = limit; }

 private:
  HeadlessApp m_app;
  acl::AccessControl m_access;
  Dispatcher m_dispatcher;
  std::chrono::milliseconds m_limit{60000};
};

// The text of a rejection, or nothing when the reply is not one.
std::optional<std::string> rejection_of(const shell::Reply& reply);
// The JSON of an answer; nothing for a rejection or bytes.
std::optional<Json> json_of(const shell::Reply& reply);

} // namespace lunso::dispatch
