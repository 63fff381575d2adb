#include "dispatch/dispatcher.h"

#include <exception>

#include "base/log.h"

namespace lunso::dispatch {

std::string command_not_found_text(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not found";
  return out;
}

Dispatcher::Dispatcher(shell::AppHandle& app, DispatchHooks hooks)
    : m_app(app), m_hooks(std::make_shared<const DispatchHooks>(std::move(hooks))) {}

bool Dispatcher::register_handler(std::string_view name, Handler handler) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr || !handler) return false;
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(m_mutex);
  m_handlers[command_index(*info)] = std::move(shared);
  return true;
}

bool Dispatcher::has_handler(std::string_view name) const {
  const CommandInfo* info = find_command(name);
  return info != nullptr && handler_at(command_index(*info)) != nullptr;
}

std::vector<std::string_view> Dispatcher::unhandled() const {
  std::vector<std::string_view> out;
  std::lock_guard lock(m_mutex);
  for (const CommandInfo& info : commands()) {
    if (!m_handlers[command_index(info)]) out.push_back(info.name);
  }
  return out;
}

Dispatcher::SharedHandler Dispatcher::handler_at(std::size_t index) const {
  std::lock_guard lock(m_mutex);
  return m_handlers[index];
}

namespace {

// Runs one command to its answer. A handler that throws is a fault of ours, not of the
// caller: the call is rejected rather than taking the process down.
void run(const CommandInfo& info, const Handler* handler, const shell::Invoke& call, shell::AppHandle& app,
         const DispatchHooks& hooks, const shell::Responder& responder) {
  Args args(info, call, app, hooks, &responder);
  if (auto error = several_missing_keys(args)) {
    responder.reject(std::move(*error));
    return;
  }
  if (handler == nullptr) {
    // No module answers yet: the arguments are still taken as the table declares them.
    if (auto error = take_declared_args(args)) {
      responder.reject(std::move(*error));
    } else {
      responder.reject(std::string(kNotImplemented));
    }
    return;
  }
  try {
    shell::Reply reply = (*handler)(args);
    if (!args.answered_later()) responder.respond(std::move(reply));
  } catch (const std::exception& e) {
    base::log::error(std::string("[dispatch] ") + std::string(info.name) + " failed: " + e.what());
    responder.reject("internal error");
  } catch (...) {
    base::log::error(std::string("[dispatch] ") + std::string(info.name) + " failed");
    responder.reject("internal error");
  }
}

} // namespace

bool Dispatcher::dispatch_command(shell::Invoke call, const shell::Responder& responder) {
  const CommandInfo* info = find_command(call.command);
  if (info == nullptr) return false;
  SharedHandler handler = handler_at(command_index(*info));
  if (info->mode == Mode::Sync) {
    run(*info, handler.get(), call, m_app, *m_hooks, responder);
    return true;
  }
  // The task owns the whole call; the main thread is free again before it starts. A command
  // that waits (a picker, a child process, a socket, a timer) runs on the blocking pool, so
  // that however many of them wait, the others still find a worker.
  auto task = [info, handler = std::move(handler), call = std::move(call), responder, hooks = m_hooks,
               &app = m_app]() { run(*info, handler.get(), call, app, *hooks, responder); };
  if (info->pool == Pool::Blocking) {
    m_app.spawn_blocking(std::move(task));
  } else {
    m_app.spawn(std::move(task));
  }
  return true;
}

} // namespace lunso::dispatch
