/*
 * Stands in for the windowed application and calls its commands as a page would. Posts, wakes and
 * task records sit behind one mutex, and a condition variable rouses `run_until` when there is
 * something new to look at. A harness call passes the access check, is dispatched, and then pumps
 * main-thread posts until the responder fills a shared slot or the time limit passes. Callbacks
 * run with the mutex released, since they may come back into the application.
 */
#include "dispatch/headless_app.h"

#include <cstdio>
#include <cstdlib>

namespace lunso::dispatch {

HeadlessApp::HeadlessApp() : m_main(std::this_thread::get_id()) {}

HeadlessApp::~HeadlessApp() {
  // A task may be waiting for a main-thread post, so keep serving them while tasks end.
  while (true) {
    {
      std::lock_guard lock(m_mutex);
      bool all_done = true;
      for (const Task& t : m_tasks) all_done = all_done && *t.done;
      if (all_done && m_running == 0) break;
    }
    run_until([] { return false; }, std::chrono::milliseconds(5));
  }
  // Joined without the lock once every task has set its flag: a thread may still be in its final
  // notify, which uses this object's condition variable.
  for (Task& t : m_tasks) t.thread.join();
}

void HeadlessApp::emit(std::string_view event, const Json& payload) {
  deliver(EventView{event, std::nullopt, payload});
}

void HeadlessApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  deliver(EventView{event, label, payload});
}

// Sinks are called from a copy of the list, so one may add another without deadlock; the new one
// first sees the next event. The wake comes last, so a roused `run_until` finds the sinks' work
// done.
void HeadlessApp::deliver(const EventView& event) {
  std::vector<EventSink> sinks;
  {
    std::lock_guard lock(m_mutex);
    sinks = m_sinks;
  }
  for (const auto& sink : sinks) sink(event);
  wake();
}

bool HeadlessApp::on_main_thread() const { return std::this_thread::get_id() == m_main; }

// An empty function is dropped because `run_pending` calls whatever it pops. The wake count stays
// as it is: the wait in `run_until` also looks at the queue.
void HeadlessApp::post_main(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(m_mutex);
    m_posts.push_back(std::move(fn));
  }
  m_cv.notify_all();
}

void HeadlessApp::reap_finished() {
  // Caller holds m_mutex. A finished thread is joined at once; its join cannot block long.
  for (auto it = m_tasks.begin(); it != m_tasks.end();) {
    // The flag is set under m_mutex, so once it reads true the thread has left its last locked
    // section and the join cannot deadlock on the lock held here.
    if (*it->done) {
      it->thread.join();
      it = m_tasks.erase(it);
    } else {
      ++it;
    }
  }
}

void HeadlessApp::start_thread(std::function<void()> fn) {
  auto done = std::make_shared<bool>(false);
  std::lock_guard lock(m_mutex);
  reap_finished();
  try {
    // The lock is held until the task is listed, so a task that ends at once waits to set its flag
    // until its record exists.
    std::thread thread([this, done, fn = std::move(fn)]() {
      fn();
      {
        std::lock_guard inner(m_mutex);
        *done = true;
        ++m_wakes;
      }
      m_cv.notify_all();
    });
    m_tasks.push_back(Task{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    // Without a thread the task cannot run; a test harness has no better way out.
    std::fputs("headless app: cannot start a thread\n", stderr);
    std::abort();
  }
}

// Call it before other threads spawn: `spawn` and `spawn_blocking` read these members without the
// lock. An empty function leaves that kind of task on threads of its own.
void HeadlessApp::run_tasks_with(Submit spawn, Submit spawn_blocking) {
  m_spawn = std::move(spawn);
  m_spawn_blocking = std::move(spawn_blocking);
}

// The count goes up before `submit`, so the destructor cannot see zero while a job is queued but
// not begun. A refused job is dropped unrun and uncounted here, as `Done` exists only once the job
// runs.
void HeadlessApp::start_counted(std::function<void()> fn, const Submit& submit) {
  {
    std::lock_guard lock(m_mutex);
    ++m_running;
  }
  auto counted = [this, fn = std::move(fn)]() mutable {
    // Counted as done also when it throws; its captures are released before that.
    struct Done {
      HeadlessApp* app;
      ~Done() {
        {
          std::lock_guard lock(app->m_mutex);
          --app->m_running;
          ++app->m_wakes;
        }
        app->m_cv.notify_all();
      }
    } done{this};
    // Made after `done` and so destroyed before it, which releases the captures before the count
    // drops.
    auto run = std::move(fn);
    run();
  };
  if (!submit(std::move(counted))) {
    std::lock_guard lock(m_mutex);
    --m_running;
  }
}

void HeadlessApp::spawn(std::function<void()> task) {
  if (m_spawn) start_counted(std::move(task), m_spawn);
  else start_thread(std::move(task));
}

void HeadlessApp::spawn_blocking(std::function<void()> job) {
  if (m_spawn_blocking) start_counted(std::move(job), m_spawn_blocking);
  else start_thread(std::move(job));
}

void HeadlessApp::exit(int status) {
  {
    std::lock_guard lock(m_mutex);
    m_exit_status = status;
  }
  wake();
}

void HeadlessApp::restart() {
  {
    std::lock_guard lock(m_mutex);
    ++m_restarts;
  }
  wake();
}

// Each post is taken out under the lock and run without it, so it may post again. With two queued
// and the first posting one more, the result is 3.
std::size_t HeadlessApp::run_pending() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(m_mutex);
      if (m_posts.empty()) break;
      fn = std::move(m_posts.front());
      m_posts.pop_front();
    }
    fn();
    ++ran;
  }
  return ran;
}

// If `seen` is 7 and a wake makes the count 8 while `done` runs, the wait returns at once and the
// loop looks again. Only a wait that ends with no wake and no post gives up, after one last drain
// and look.
bool HeadlessApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Note the wake count before looking at `done`: a wake that comes after the look is
    // then never missed, and `done` runs without our lock (it may call back into us).
    std::uint64_t seen;
    {
      std::lock_guard lock(m_mutex);
      seen = m_wakes;
    }
    run_pending();
    if (done()) return true;
    std::unique_lock lock(m_mutex);
    const bool woken = m_cv.wait_until(lock, deadline, [&] { return m_wakes != seen || !m_posts.empty(); });
    if (!woken) {
      lock.unlock();
      run_pending();
      return done();
    }
  }
}

void HeadlessApp::wake() {
  {
    std::lock_guard lock(m_mutex);
    ++m_wakes;
  }
  m_cv.notify_all();
}

void HeadlessApp::add_event_sink(EventSink sink) {
  std::lock_guard lock(m_mutex);
  m_sinks.push_back(std::move(sink));
}

EventLog::EventLog(HeadlessApp& app) : m_shared(std::make_shared<Shared>()) {
  // The event's views end with this call, so the sink stores owned copies, made before the lock is
  // taken to keep it short.
  app.add_event_sink([shared = m_shared](const EventView& event) {
    RecordedEvent copy{std::string(event.name),
                       event.target ? std::optional<std::string>(*event.target) : std::nullopt, event.payload};
    std::lock_guard lock(shared->mutex);
    shared->events.push_back(std::move(copy));
  });
}

std::vector<RecordedEvent> EventLog::events() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->events;
}

void EventLog::clear() {
  std::lock_guard lock(m_shared->mutex);
  m_shared->events.clear();
}

std::optional<int> HeadlessApp::exit_status() const {
  std::lock_guard lock(m_mutex);
  return m_exit_status;
}

int HeadlessApp::restarts() const {
  std::lock_guard lock(m_mutex);
  return m_restarts;
}

namespace {

acl::AccessTables harness_tables() {
  auto tables = acl::build_access_tables();
  if (!tables) {
    std::fprintf(stderr, "headless app: access tables: %s\n", tables.error().c_str());
    std::abort();
  }
  return std::move(*tables);
}

} // namespace

// The dispatcher is destroyed before m_app, whose destructor waits for tasks; those hold their own
// shares of the handler and hooks.
Harness::Harness(Registrar register_handlers, DispatchHooks hooks)
    : m_access(harness_tables()), m_dispatcher(m_app, std::move(hooks)) {
  if (register_handlers) register_handlers(m_dispatcher);
}

// Sets `local_origin` outright instead of asking the access tables, and makes no access check.
shell::Invoke app_page_call(std::string command, shell::Body body, std::string_view label) {
  shell::Invoke call;
  call.command = std::move(command);
  call.body = std::move(body);
  call.webview_label = std::string(label);
  call.window_label = std::string(label);
  call.origin = std::string(acl::kAssetOrigin);
  call.local_origin = true;
  return call;
}

shell::Reply Harness::call(std::string_view name, shell::Body body, shell::Headers headers, std::string_view label) {
  Caller caller;
  caller.webview_label = std::string(label);
  caller.window_label = std::string(label);
  return call_from(caller, name, std::move(body), std::move(headers));
}

shell::Reply Harness::call_from(const Caller& caller, std::string_view name, shell::Body body,
                                shell::Headers headers) {
  shell::Invoke invoke;
  invoke.command = std::string(name);
  invoke.body = std::move(body);
  invoke.headers = std::move(headers);
  invoke.webview_label = caller.webview_label;
  invoke.window_label = caller.window_label;
  invoke.origin = caller.origin;
  invoke.local_origin = m_access.is_local_origin(caller.origin);

  if (auto refusal = m_access.check(invoke)) return shell::Reply(shell::Rejection{std::move(*refusal)});
  // No plug-in runs without the shell: a granted plug-in call finds nobody to answer it.
  if (invoke.command.starts_with("plugin:")) {
    return shell::Reply(shell::Rejection{command_not_found_text(invoke.command)});
  }

  struct Slot {
    std::mutex m;
    std::optional<shell::Reply> reply;
  };
  // Shared with the responder, since an answer may come after the time limit, when this call has
  // already returned.
  auto slot = std::make_shared<Slot>();
  HeadlessApp* app = &m_app;
  shell::Responder responder([slot, app](shell::Reply reply) {
    {
      std::lock_guard lock(slot->m);
      slot->reply = std::move(reply);
    }
    app->wake();
  });
  const std::string command = invoke.command;
  if (!m_dispatcher.dispatch_command(std::move(invoke), responder)) {
    return shell::Reply(shell::Rejection{command_not_found_text(command)});
  }
  // Call from the main thread: the wait runs its posts, which lets a task that depends on one go
  // on. A synchronous command has normally answered already, so the first look succeeds.
  const bool answered = m_app.run_until(
      [&] {
        std::lock_guard lock(slot->m);
        return slot->reply.has_value();
      },
      m_limit);
  if (!answered) return shell::Reply(shell::Rejection{"no answer from " + command + " within the time limit"});
  std::lock_guard lock(slot->m);
  return std::move(*slot->reply);
}

std::optional<std::string> rejection_of(const shell::Reply& reply) {
  if (const auto* r = std::get_if<shell::Rejection>(&reply)) return r->message;
  return std::nullopt;
}

std::optional<Json> json_of(const shell::Reply& reply) {
  if (const auto* value = std::get_if<Json>(&reply)) return *value;
  return std::nullopt;
}

} // namespace lunso::dispatch
