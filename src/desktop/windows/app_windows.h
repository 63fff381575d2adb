#pragma once
// The app windows: "main" and the further windows "win-<n>", each showing one interface route.
// Here are the registry `AppWindows` (routes, close generations, window numbers), the six window
// commands, the close protocol of the "win-" windows (the page gets a few seconds to keep its
// window open) and the clean-up when a window is destroyed.
//
// No display code: the windows themselves are reached through `WindowOps`, whose real form over
// the running shell is in desktop/os/linux/windows/app_window_ops.h; tests put a fake in its place.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "shell/app_handle.h"
#include "shell/types.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::app_windows {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kExtraPrefix = "win-";
inline constexpr std::string_view kClosingEvent = "window-closing";
// How long the page of a closing "win-" window has to keep it open.
inline constexpr std::chrono::milliseconds kCloseWait = std::chrono::seconds(3);
inline constexpr std::size_t kMaxRouteBytes = 4096;
// How far a new window is placed from its opener, in logical pixels.
inline constexpr double kCascadeStep = 32;
// Kept free of a monitor's work area when a window is fitted to it, in physical pixels.
inline constexpr std::uint32_t kFitMarginWidth = 76;
inline constexpr std::uint32_t kFitMarginHeight = 62;

// Rejections of "open_app_window".
inline constexpr std::string_view kBadRoute = "badRoute";
inline constexpr std::string_view kNoConfig = "noConfig";

// ---- Labels, routes and pages ----------------------------------------------------------------

// "win-" followed by one or more ASCII digits and nothing else.
bool is_extra_label(std::string_view label);
// Exactly "main", or an extra label.
bool is_app_label(std::string_view label);

// A route the interface may show: 1 to 4096 bytes of UTF-8, beginning with "/" but not "//",
// without a backslash and without a control character (U+0000-001F, U+007F-009F).
bool valid_route(std::string_view route);

// The page a route names: the part before the first "?" or "#" must be "/node/" followed by a
// non-empty id without "/". None for every other route.
std::optional<std::string> page_of(std::string_view route);

// Label to route, ordered byte-wise by label.
using Routes = std::map<std::string, std::string, std::less<>>;
// Label to close generation; a label without an entry is at generation 0.
using Closes = std::map<std::string, std::uint64_t, std::less<>>;

// The labels, in byte-wise order, whose recorded route names `page`.
std::vector<std::string> showing(const Routes& routes, std::string_view page);

// When `route` names a page that some window already shows: the smallest such label, and
// nothing is recorded. Otherwise records `label` -> `route` (replacing) and answers none.
std::optional<std::string> claim(Routes& routes, std::string_view route, std::string_view label);

// Increments the label's generation (0 becomes 1 the first time) and answers the new value.
std::uint64_t next_close(Closes& closes, std::string_view label);

// 32 times the scale factor, truncated toward zero and saturated to 32 bits; 0 for NaN.
std::int32_t cascade_offset(double scale_factor);

// The inner size that fits a window into a work area less the fitting margins (each side 0 when
// the area is smaller than the margin), or none when the window fits as it is.
std::optional<shell::PhysicalSize> fit_inner_size(shell::PhysicalSize inner, shell::PhysicalSize work_area);

// ---- Shared state ----------------------------------------------------------------------------

// One per process, registered as shared state before the shell is built. `routes` and `closes`
// have a mutex each, and no call holds both.
class AppWindows {
 public:
  // Adds 1 to the window counter and answers the new value; never rewound.
  std::uint32_t take_number() { return m_next.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Runs `fn` with the routes while holding their lock.
  template <typename F>
  decltype(auto) with_routes(F&& fn) {
    std::lock_guard lock(m_routes_mutex);
    return std::forward<F>(fn)(m_routes);
  }
  void record_route(std::string_view label, std::string_view route);
  void forget_route(std::string_view label);
  std::optional<std::string> route_of(std::string_view label) const;

  // A new generation for the label (a close request, or a request to keep the window).
  std::uint64_t bump_close(std::string_view label);
  // Whether the label's entry exists and still equals `generation`.
  bool close_pending(std::string_view label, std::uint64_t generation) const;

  // Destruction clean-up: the route entry, then (separately) the generation entry.
  void forget(std::string_view label);

 private:
  mutable std::mutex m_routes_mutex;
  Routes m_routes;
  mutable std::mutex m_closes_mutex;
  Closes m_closes;
  std::atomic<std::uint32_t> m_next{0};
};

// ---- The windows ----------------------------------------------------------------------------

// What the window commands and the close protocol need of the running shell. Requests are
// carried out at once on the main thread and posted from other threads; nobody waits for them
// and their failures are ignored. Queries wait for the main thread.
class WindowOps {
 public:
  virtual ~WindowOps() = default;

  // The first window definition labelled "main" of the compiled-in configuration.
  virtual std::optional<config::WindowConfig> main_definition() const = 0;
  virtual bool exists(std::string_view label) const = 0;
  // The labels of every window and of every web view.
  virtual std::vector<std::string> labels() const = 0;

  // Unminimize, show and focus, in that order.
  virtual void bring_forward(std::string_view label) = 0;
  // Always posted, also from the main thread.
  virtual void destroy(std::string_view label) = 0;
  virtual void set_outer_position(std::string_view label, shell::PhysicalPosition position) = 0;

  virtual std::expected<bool, std::string> is_maximized(std::string_view label) const = 0;
  virtual std::expected<bool, std::string> is_fullscreen(std::string_view label) const = 0;
  virtual std::expected<shell::PhysicalPosition, std::string> outer_position(std::string_view label) const = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) const = 0;

  // Builds a window from `definition`, not shown yet, waiting for the main thread; the error is
  // the shell's text.
  virtual std::expected<void, std::string> build(const config::WindowConfig& definition) = 0;
  // Drops, fitting, icon and frame.
  virtual void wire(std::string_view label) = 0;
  // Shows a new window once it is wired and placed, so that it first appears as it is meant to.
  virtual void show(std::string_view label) = 0;

  // Runs `fn` once after `delay`, on the main thread. False when the timer cannot be started.
  virtual bool after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Makes the window operations for the application a command runs in; null when there are none.
using OpsFactory = std::function<std::shared_ptr<WindowOps>(shell::AppHandle&)>;

// "open_app_window": the label of the window that now shows `route`, opened from `opener`.
std::expected<std::string, std::string> open_app_window(AppWindows& windows, WindowOps& ops, std::string_view opener,
                                                        std::string_view route);
// Places `created` one cascade step below and right of `opener`, unless the opener is maximized,
// fullscreen or cannot be asked.
void cascade(WindowOps& ops, std::string_view opener, std::string_view created);
// "focus_app_window".
bool focus_app_window(WindowOps& ops, std::string_view label);
// "keep_app_window_open", from the window `caller`.
void keep_app_window_open(AppWindows& windows, std::string_view caller);
// "close_app_window", from the window `caller`.
void close_app_window(WindowOps& ops, std::string_view caller);
// "app_window_labels".
std::vector<std::string> app_window_labels(const WindowOps& ops);
// "set_window_route", from the window `caller`.
void set_window_route(AppWindows& windows, std::string_view caller, std::string_view route);

// The window hook: the close protocol of the "win-" windows and the clean-up of a destroyed
// window. Every other event, and the close of any other window, is left alone. Main thread.
void on_window_event(shell::AppHandle& app, const std::shared_ptr<WindowOps>& ops, std::string_view label,
                     shell::WindowEvent& event);

// Registers the six window commands. Each takes `AppWindows` from the application's state and
// its window operations from `make_ops`.
void register_commands(dispatch::Dispatcher& dispatcher, OpsFactory make_ops);

} // namespace lunso::app_windows
