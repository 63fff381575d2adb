#pragma once
// What command handlers and subsystems may ask of the running application. Pure C++: the GTK
// application implements it, and so does the headless command harness used by tests and
// `lunso-call`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/event_backlog.h"
#include "shell/invoke.h"
#include "shell/state_registry.h"

namespace lunso::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Shared state by type.
  virtual StateRegistry& state() = 0;

  // Events go to the application's own web views only, never into a web tab's page.
  // `emit` reaches every app window; `emit_to` the window or app web view with that label.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // `emit`, with `held` kept until the event has gone out: what the payload was made of stays
  // counted (in a memory budget, say) while the event waits for the main thread. This form posts
  // a second piece of work after the event; an application whose events wait in its own posts
  // keeps `held` with the event instead, so that one event wakes the main thread once.
  virtual void emit_holding(std::string_view event, const Json& payload, std::shared_ptr<const void> held) {
    emit(event, payload);
    if (held && !on_main_thread()) post_main([held = std::move(held)] {});
  }
  // The general form. An application that delivers at once has nothing to count or replace:
  // here the backlog stays empty and every report goes out.
  virtual void emit_with(std::string_view event, const Json& payload, EmitOptions options) {
    if (!options.to) return emit_holding(event, payload, std::move(options.held));
    emit_to(*options.to, event, payload);
    if (options.held && !on_main_thread()) post_main([held = std::move(options.held)] {});
  }

  // Main thread. `post_main` runs `fn` on the main thread in posting order (inline when
  // already there is NOT implied: a post from the main thread is queued).
  virtual bool on_main_thread() const = 0;
  virtual void post_main(std::function<void()> fn) = 0;

  // The asynchronous runtime: `spawn` runs a task on one of the workers (one per
  // processor); `spawn_blocking` runs work that may block for a long time on the growable
  // blocking pool.
  virtual void spawn(std::function<void()> task) = 0;
  virtual void spawn_blocking(std::function<void()> job) = 0;

  // Ends the main loop; the exit steps run, then the process exits with `status`.
  virtual void exit(int status) = 0;
  // The exit steps, then the same executable starts again with the same arguments.
  virtual void restart() = 0;
};

} // namespace lunso::shell
