// The app windows: labels, routes, the registry and the window logic over `WindowOps`.
#include "desktop/windows/app_windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dispatch/dispatcher.h"
#include "base/text.h"

namespace lunso::app_windows {

// ---- Labels, routes and pages ----------------------------------------------------------------

bool is_extra_label(std::string_view label) {
  if (!label.starts_with(kExtraPrefix)) return false;
  // An empty number has to be refused on its own, because all_of is true for an empty range and
  // "win-" alone would otherwise pass. Leading zeros are accepted, so "win-007" counts as an extra
  // label.
  std::string_view number = label.substr(kExtraPrefix.size());
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_app_label(std::string_view label) { return label == kMainLabel || is_extra_label(label); }

bool valid_route(std::string_view route) {
  // Has to come first: front() needs a non-empty view, and the size limit bounds the decoding
  // below.
  if (route.empty() || route.size() > kMaxRouteBytes) return false;
  if (route.front() != '/' || route.starts_with("//")) return false;
  if (route.find('\\') != std::string_view::npos) return false;
  // Routes arrive as JSON text; anything that is not well-formed UTF-8 is no route either.
  if (!base::is_valid_utf8(route)) return false;
  for (char32_t c : base::decode_utf8(route)) {
    if (base::is_control(c)) return false;
  }
  return true;
}

std::optional<std::string> page_of(std::string_view route) {
  constexpr std::string_view kNodePrefix = "/node/";
  // Without "?" or "#" the search answers npos and substr keeps the whole route. Cutting first
  // keeps a "/" in the query out of the id check: "/node/a1?back=/x" gives "/node/a1" and then the
  // id "a1", while "/node/a/b" names no page.
  std::string_view path = route.substr(0, route.find_first_of("?#"));
  if (!path.starts_with(kNodePrefix)) return std::nullopt;
  std::string_view id = path.substr(kNodePrefix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

std::vector<std::string> showing(const Routes& routes, std::string_view page) {
  std::vector<std::string> out;
  for (const auto& [label, route] : routes) {
    auto shown = page_of(route);
    if (shown && *shown == page) out.push_back(label);
  }
  return out;
}

// Lookup and recording form one step only while the caller holds the routes lock, as
// open_app_window does through with_routes. Routes that name no page skip the lookup, so several
// windows may show the same one.
std::optional<std::string> claim(Routes& routes, std::string_view route, std::string_view label) {
  if (auto page = page_of(route)) {
    // The map is ordered byte-wise, so the first label found is the smallest.
    auto labels = showing(routes, *page);
    if (!labels.empty()) return labels.front();
  }
  routes.insert_or_assign(std::string(label), std::string(route));
  return std::nullopt;
}

std::uint64_t next_close(Closes& closes, std::string_view label) {
  auto it = closes.find(label);
  // The new entry starts at 0, so the increment below answers 1 for a label's first request.
  if (it == closes.end()) it = closes.emplace(std::string(label), 0).first;
  return ++it->second;
}

std::int32_t cascade_offset(double scale_factor) {
  double offset = std::trunc(kCascadeStep * scale_factor);
  // NaN compares false with both limits below and would reach the cast, which is undefined for NaN
  // and for values outside the 32-bit range. In the plain case a scale of 1.1 gives 35.2,
  // truncated to 35.
  if (std::isnan(offset)) return 0;
  if (offset >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (offset <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(offset);
}

std::optional<shell::PhysicalSize> fit_inner_size(shell::PhysicalSize inner, shell::PhysicalSize work_area) {
  // The sizes are unsigned, so a plain subtraction would wrap to a huge limit on a small area.
  // With a 1920x1080 area the limits are 1844x1018, and an inner size of 2000x900 becomes
  // 1844x900.
  std::uint32_t max_width = work_area.width > kFitMarginWidth ? work_area.width - kFitMarginWidth : 0;
  std::uint32_t max_height = work_area.height > kFitMarginHeight ? work_area.height - kFitMarginHeight : 0;
  if (inner.width <= max_width && inner.height <= max_height) return std::nullopt;
  return shell::PhysicalSize{std::min(inner.width, max_width), std::min(inner.height, max_height)};
}

// ---- Shared state ----------------------------------------------------------------------------

void AppWindows::record_route(std::string_view label, std::string_view route) {
  std::lock_guard lock(m_routes_mutex);
  m_routes.insert_or_assign(std::string(label), std::string(route));
}

void AppWindows::forget_route(std::string_view label) {
  std::lock_guard lock(m_routes_mutex);
  if (auto it = m_routes.find(label); it != m_routes.end()) m_routes.erase(it);
}

std::optional<std::string> AppWindows::route_of(std::string_view label) const {
  std::lock_guard lock(m_routes_mutex);
  auto it = m_routes.find(label);
  if (it == m_routes.end()) return std::nullopt;
  return it->second;
}

std::uint64_t AppWindows::bump_close(std::string_view label) {
  std::lock_guard lock(m_closes_mutex);
  return next_close(m_closes, label);
}

// The lookup adds no entry, so a label that forget has erased answers false and a timer still
// running for it does nothing.
bool AppWindows::close_pending(std::string_view label, std::uint64_t generation) const {
  std::lock_guard lock(m_closes_mutex);
  auto it = m_closes.find(label);
  return it != m_closes.end() && it->second == generation;
}

void AppWindows::forget(std::string_view label) {
  // Takes and releases the routes lock before the next line takes the other one, which keeps the
  // two locks from ever being nested.
  forget_route(label);
  std::lock_guard lock(m_closes_mutex);
  if (auto it = m_closes.find(label); it != m_closes.end()) m_closes.erase(it);
}

// ---- The windows ----------------------------------------------------------------------------

namespace {

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  // Added in 64 bits because signed 32-bit overflow is undefined: 2147483640 + 32 is clamped to
  // 2147483647.
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  sum = std::clamp(sum, kMin, kMax);
  return static_cast<std::int32_t>(sum);
}

} // namespace

std::expected<std::string, std::string> open_app_window(AppWindows& windows, WindowOps& ops, std::string_view opener,
                                                        std::string_view route) {
  // The checks that can refuse the request come before a number is taken or a route recorded, so a
  // refusal here leaves the registry untouched.
  if (!valid_route(route)) return std::unexpected(std::string(kBadRoute));
  std::optional<config::WindowConfig> definition = ops.main_definition();
  if (!definition) return std::unexpected(std::string(kNoConfig));

  // The number is used up even when an existing window answers the request or the build fails, so
  // labels may have gaps but are not handed out again after a failure.
  std::string label = std::string(kExtraPrefix) + std::to_string(windows.take_number());
  // The routes mutex is not recursive: code in this lambda must work on `routes` directly and must
  // not call record_route, forget_route or route_of.
  std::optional<std::string> shown = windows.with_routes([&](Routes& routes) {
    std::optional<std::string> existing = claim(routes, route, label);
    // Brought forward under the lock, so that a window closing meanwhile cannot lose its route
    // entry between the claim and the requests.
    if (existing && ops.exists(*existing)) ops.bring_forward(*existing);
    return existing;
  });
  // A claim is recorded before its window is built, so a second opening of the same page in that
  // interval gets the first one's label and builds nothing.
  if (shown) return std::move(*shown);

  config::WindowConfig copy = std::move(*definition);
  copy.label = label;
  // valid_route has made sure of the leading "/", which is dropped here: "/node/a1" becomes
  // "node/a1", and "/" becomes an empty path.
  copy.url = config::WindowUrl{config::WindowUrl::Kind::App, std::string(route.substr(1))};
  if (auto built = ops.build(copy); !built) {
    // The claim has to be taken back, or later openings of this page would be answered with a
    // label that has no window.
    windows.forget_route(label);
    return std::unexpected(std::move(built.error()));
  }
  ops.wire(label);
  cascade(ops, opener, label);
  // A definition marked as not visible stays hidden even after wiring and placing.
  if (copy.visible) ops.show(label);
  return label;
}

void cascade(WindowOps& ops, std::string_view opener, std::string_view created) {
  // Each query can fail, so the first test asks whether there is an answer and the second reads
  // it. On any early return no position is requested for the new window. With the opener at (100,
  // 80) and a scale of 1.5 the offset is 48, which places the new window at (148, 128).
  auto maximized = ops.is_maximized(opener);
  if (!maximized || *maximized) return;
  auto fullscreen = ops.is_fullscreen(opener);
  if (!fullscreen || *fullscreen) return;
  auto position = ops.outer_position(opener);
  if (!position) return;
  auto scale = ops.scale_factor(opener);
  if (!scale) return;
  std::int32_t offset = cascade_offset(*scale);
  ops.set_outer_position(created, {saturating_add(position->x, offset), saturating_add(position->y, offset)});
}

bool focus_app_window(WindowOps& ops, std::string_view label) {
  // The label is an argument of the command, so the check keeps windows that are not app windows
  // out of its reach.
  if (!is_app_label(label) || !ops.exists(label)) return false;
  ops.bring_forward(label);
  return true;
}

void keep_app_window_open(AppWindows& windows, std::string_view caller) {
  // Raising the generation is what cancels a close: a timer waiting for 3 finds 4 and leaves the
  // window alone. "main" has no such timer and is ignored.
  if (is_extra_label(caller)) windows.bump_close(caller);
}

void close_app_window(WindowOps& ops, std::string_view caller) {
  if (is_extra_label(caller)) ops.destroy(caller);
}

std::vector<std::string> app_window_labels(const WindowOps& ops) {
  std::vector<std::string> out;
  // labels() answers by value, so the loop owns the strings and may move them out. The first
  // occurrence of a label fixes its place in the result.
  for (std::string& label : ops.labels()) {
    // A window and its own web view bear the same label.
    if (is_app_label(label) && std::find(out.begin(), out.end(), label) == out.end()) out.push_back(std::move(label));
  }
  return out;
}

void set_window_route(AppWindows& windows, std::string_view caller, std::string_view route) {
  // A refused route is dropped silently and the earlier entry stays. Unlike claim, this records a
  // page even if another window shows it, which is how one page can come to have several labels.
  if (is_app_label(caller) && valid_route(route)) windows.record_route(caller, route);
}

void on_window_event(shell::AppHandle& app, const std::shared_ptr<WindowOps>& ops, std::string_view label,
                     shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind() != Kind::CloseRequested && event.kind() != Kind::Destroyed) return;
  std::shared_ptr<AppWindows> windows = app.state().get<AppWindows>();
  // Without the registry the event passes through, and a close is not prevented.
  if (!windows) return;

  // Applies to every label, "main" included, and so comes before the test for extra labels.
  if (event.kind() == Kind::Destroyed) {
    windows->forget(label);
    return;
  }
  if (!is_extra_label(label)) return;
  event.prevent_close();
  // Has to happen before the page is told: its answer raises the generation again, and only a
  // later raise makes the timer's number stale. Say a request makes it 1 and another, two seconds
  // later, makes it 2. The first timer then finds 2 and does nothing, while the second destroys
  // the window unless the page has raised it to 3.
  std::uint64_t generation = windows->bump_close(label);
  app.emit_to(label, kClosingEvent, shell::Json(nullptr));
  if (!ops) return;
  // Only the timer of the latest request finds its generation unchanged. When no timer can be
  // started, the close simply stays prevented.
  (void)ops->after(kCloseWait, [windows, ops, label = std::string(label), generation] {
    // Runs long after the hook has returned, hence the captured shared pointers and the label's
    // own copy instead of the view.
    if (windows->close_pending(label, generation)) ops->destroy(label);
  });
}

// ---- Command adapters -----------------------------------------------------------------------

namespace {

using dispatch::Args;

// Takes the shared registry, and the window operations when the command needs them, then runs `fn`.
enum class Needs { Registry, Windows };

template <typename F>
dispatch::Handler adapter(Needs needs, OpsFactory make_ops, F fn) {
  // The factory is called anew for each command, with the application that command runs in.
  return [needs, make_ops = std::move(make_ops), fn = std::move(fn)](Args& args) -> shell::Reply {
    auto windows = args.state<AppWindows>("windows");
    if (!windows) return dispatch::reject(std::move(windows.error()));
    std::shared_ptr<WindowOps> ops;
    if (needs == Needs::Windows) {
      // An empty factory and one that answers null end in the same rejection, so `fn` may
      // dereference the pointer under Needs::Windows. Under Needs::Registry it is null.
      ops = make_ops ? make_ops(args.app()) : nullptr;
      if (!ops) return dispatch::reject(dispatch::state_missing_text("app", args.command()));
    }
    // `ops` is local to this call, so `fn` must not keep the raw pointer beyond its return.
    return fn(args, **windows, ops.get());
  };
}

} // namespace

void register_commands(dispatch::Dispatcher& dispatcher, OpsFactory make_ops) {
  auto open = [](Args& args, AppWindows& windows, WindowOps* ops) -> shell::Reply {
    auto route = args.get<std::string>("route");
    if (!route) return dispatch::reject(std::move(route.error()));
    // The opener is the window that sent the command, not an argument.
    auto label = open_app_window(windows, *ops, args.window_label(), *route);
    if (!label) return dispatch::reject(std::move(label.error()));
    return shell::Reply(shell::Json(std::move(*label)));
  };
  auto focus = [](Args& args, AppWindows&, WindowOps* ops) -> shell::Reply {
    auto label = args.get<std::string>("label");
    if (!label) return dispatch::reject(std::move(label.error()));
    // An unknown label is answered with false, not with a rejection.
    return shell::Reply(shell::Json(focus_app_window(*ops, *label)));
  };
  auto keep = [](Args& args, AppWindows& windows, WindowOps*) -> shell::Reply {
    keep_app_window_open(windows, args.window_label());
    return dispatch::null_reply();
  };
  auto close = [](Args& args, AppWindows&, WindowOps* ops) -> shell::Reply {
    close_app_window(*ops, args.window_label());
    return dispatch::null_reply();
  };
  auto labels = [](Args&, AppWindows&, WindowOps* ops) -> shell::Reply {
    shell::Json list = shell::Json::array();
    for (std::string& label : app_window_labels(*ops)) list.push_back(std::move(label));
    return shell::Reply(std::move(list));
  };
  auto set_route = [](Args& args, AppWindows& windows, WindowOps*) -> shell::Reply {
    auto route = args.get<std::string>("route");
    if (!route) return dispatch::reject(std::move(route.error()));
    // The reply is null whether or not the route was accepted; only an argument that cannot be
    // read is rejected.
    set_window_route(windows, args.window_label(), *route);
    return dispatch::null_reply();
  };
  // The need given here must match the handler: one that dereferences `ops` has to be registered
  // with Needs::Windows. The two registry commands also work when no window operations can be
  // made.
  dispatcher.register_handler("open_app_window", adapter(Needs::Windows, make_ops, open));
  dispatcher.register_handler("focus_app_window", adapter(Needs::Windows, make_ops, focus));
  dispatcher.register_handler("keep_app_window_open", adapter(Needs::Registry, make_ops, keep));
  dispatcher.register_handler("close_app_window", adapter(Needs::Windows, make_ops, close));
  dispatcher.register_handler("app_window_labels", adapter(Needs::Windows, make_ops, labels));
  dispatcher.register_handler("set_window_route", adapter(Needs::Registry, make_ops, set_route));
}

} // namespace lunso::app_windows
