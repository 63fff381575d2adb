#include "plugins/fs_plugin.h"

#include <set>
#include <string>

#include "shell/app.h"

namespace lunso::shell::plugins {

namespace {

// The windows whose drops are watched; main thread only.
struct DropWatch {
  std::shared_ptr<FsPlugin> fs;
  std::set<std::string> windows;
};

// Hooks one app window's drops, once per window (a later window with the same label is new).
void watch_drops(App& app, const std::shared_ptr<DropWatch>& watch, const std::string& label) {
  if (watch->windows.contains(label)) return;
  auto window = app.window(label);
  if (!window) return;
  watch->windows.insert(label);
  std::weak_ptr<DropWatch> weak = watch;
  window->on_event([weak, label](const WindowEvent& event) {
    auto w = weak.lock();
    if (!w) return;
    if (event.kind() == WindowEvent::Kind::Destroyed) {
      w->windows.erase(label);
    } else if (event.kind() == WindowEvent::Kind::DragDrop && event.drag_drop.kind == DragDropKind::Drop) {
      for (const auto& path : event.drag_drop.paths) w->fs->allow_dropped(path);
    }
  });
}

} // namespace

Plugin make_fs_plugin(std::shared_ptr<FsPlugin> fs, DropWidening drops) {
  Plugin p;
  p.name = "fs";
  p.on_command = [fs](App& app, std::string_view command, Invoke&& call, Responder responder) {
    return fs->handle(app, command, std::move(call), std::move(responder));
  };
  p.on_exit = [fs](App&) { fs->close_all(); };
  if (drops == DropWidening::On) {
    auto watch = std::make_shared<DropWatch>();
    watch->fs = fs;
    // The shell tells plug-ins of no new window; a window's first navigation (its page load)
    // and the ready event are where a plug-in first sees it.
    p.on_navigation = [watch](App& app, const WebView& view, const Navigation&) {
      if (!view.is_child()) watch_drops(app, watch, view.window_label());
      return true;
    };
    p.on_run_event = [watch](App& app, RunEvent& event) {
      if (event.kind() != RunEvent::Kind::Ready) return;
      for (const auto& info : app.windows()) watch_drops(app, watch, info.label);
    };
  }
  return p;
}

} // namespace lunso::shell::plugins
