#pragma once
// The command dispatcher: finds a call's command in the fixed table and runs its handler,
// at once on the main thread (synchronous commands) or as a task on the asynchronous
// runtime. Handlers are registered by the owning modules while the shell is assembled; the
// table itself never changes.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "shell/app_handle.h"
#include "shell/invoke.h"

namespace lunso::dispatch {

// Takes its arguments from `args` and answers: a JSON value, raw bytes or a rejection.
// Synchronous commands run on the main thread, asynchronous ones on a worker, or on the
// blocking pool for those the table marks as waiting (Pool::Blocking).
using Handler = std::function<shell::Reply(Args& args)>;

// The shell's answer to a name that is not a command: "Command {} not found".
std::string command_not_found_text(std::string_view name);

// What a command whose owner is not built yet answers.
inline constexpr std::string_view kNotImplemented = "notImplemented";

class Dispatcher {
 public:
  explicit Dispatcher(shell::AppHandle& app, DispatchHooks hooks = {});

  // Sets the handler of a command of the table, replacing any earlier one. False, and
  // nothing changes, for a name that is not in the table or an empty handler.
  bool register_handler(std::string_view name, Handler handler);

  bool has_handler(std::string_view name) const;
  // Table commands that have no handler (they answer kNotImplemented).
  std::vector<std::string_view> unhandled() const;

  // Takes one call. False when the name is none of the commands: nothing runs, `responder`
  // is untouched and the caller rejects the call with `command_not_found_text`. Otherwise
  // the call is answered through (a copy of) `responder`, before this returns for a
  // synchronous command (call it on the main thread) or later from the runtime for an
  // asynchronous one.
  bool dispatch_command(shell::Invoke call, const shell::Responder& responder);

 private:
  using SharedHandler = std::shared_ptr<const Handler>;
  SharedHandler handler_at(std::size_t index) const;

  shell::AppHandle& m_app;
  std::shared_ptr<const DispatchHooks> m_hooks;
  mutable std::mutex m_mutex;  // held only to copy or replace a handler
  std::array<SharedHandler, kCommandCount> m_handlers{};
};

} // namespace lunso::dispatch
