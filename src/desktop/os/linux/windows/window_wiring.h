#pragma once
// Wiring of an app window, once, right after it exists ("main" in the setup step, each "win-"
// window when it is opened): files dropped onto it become the shared `Drops`, it is fitted into
// its monitor's work area, and it gets the application's icon and frame.
namespace lunso::shell {
class App;
class Window;
} // namespace lunso::shell

namespace lunso::os {

// From any thread; never fails. On the main thread the requests and the frame task run at once,
// from another thread they are posted in order (reading the monitor and the size waits for the
// main thread).
void wire_window(shell::App& app, const shell::Window& window);

} // namespace lunso::os
