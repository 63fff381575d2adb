// Wiring of an app window: drop listeners, fitting to the monitor, then icon and frame.
#include "desktop/os/linux/windows/window_wiring.h"

#include "desktop/windows/app_windows.h"
#include "desktop/os/linux/windows/frame.h"
#include "desktop/workspace/import.h"
#include "shell/app.h"

namespace lunso::os {

namespace {

// Replaces the whole list of dropped paths; the other kinds of drag event change nothing.
void take_drop(shell::App& app, const shell::DragDrop& drag) {
  if (drag.kind != shell::DragDropKind::Drop) return;
  if (auto drops = app.state().get<workspace::Drops>()) drops->replace(drag.paths);
}

void fit_to_monitor(const shell::Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor || !*monitor) return;
  auto inner = window.inner_size();
  if (!inner) return;
  auto fitted = app_windows::fit_inner_size(*inner, (*monitor)->work_area_size);
  if (!fitted) return;
  (void)window.set_inner_size(*fitted);
  (void)window.center();
}

} // namespace

void wire_window(shell::App& app, const shell::Window& window) {
  shell::App* a = &app;
  window.on_event([a](const shell::WindowEvent& event) {
    if (event.kind() == shell::WindowEvent::Kind::DragDrop) take_drop(*a, event.drag_drop);
  });
  window.webview().on_drag_drop([a](const shell::DragDrop& drag) { take_drop(*a, drag); });
  fit_to_monitor(window);
  frame::wire_window(app, window);
}

} // namespace lunso::os
