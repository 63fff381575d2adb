#pragma once
// The app windows' own frame: rounded corners of 12 pixels and no visible title bar, drawn by
// GTK as client-side decorations over transparent window and page backgrounds, with square
// corners while the window is maximized, fullscreen or tiled. Each switch between rounded and
// square is told to the window's page as "window-frame-flush".
//
// The constants and the state test at the top need no display (unit tests use them); the rest
// runs on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GdkScreen GdkScreen;

namespace lunso::shell {
class App;
class Window;
} // namespace lunso::shell

namespace lunso::os::frame {

inline constexpr std::string_view kFrameClass = "lunso-frame";
inline constexpr int kCornerRadius = 12;
// GTK's application priority for style providers.
inline constexpr unsigned kProviderPriority = 600;
inline constexpr std::string_view kFlushEvent = "window-frame-flush";

// The GDK window-state bits of a square frame: maximized (bit 2), fullscreen (4), tiled (8),
// top-tiled (9), right-tiled (11), bottom-tiled (13) and left-tiled (15).
inline constexpr std::uint32_t kSquareMask = 0xab14;

constexpr bool is_square(std::uint32_t state) { return (state & kSquareMask) != 0; }

// What a window-state change tells the page: square (true) or rounded (false) when the frame's
// shape changed, nothing otherwise. `changed` is the mask of bits that changed.
constexpr std::optional<bool> flush_for(std::uint32_t new_state, std::uint32_t changed) {
  std::uint32_t old_state = new_state ^ changed;
  if (is_square(new_state) == is_square(old_state)) return std::nullopt;
  return is_square(new_state);
}

// The frame's style sheet: two rules, each on its own line.
inline std::string frame_css() {
  const std::string w = "window." + std::string(kFrameClass);
  return w + ".csd decoration { border-radius: " + std::to_string(kCornerRadius) + "px; }\n" +
         w + ".maximized decoration, " + w + ".fullscreen decoration, " + w + ".tiled decoration, " + w +
         ".tiled-top decoration, " + w + ".tiled-bottom decoration, " + w + ".tiled-left decoration, " + w +
         ".tiled-right decoration { border-radius: 0; }\n";
}

// Sets the default window icon (when the configuration has one) and has `apply` run on the main
// thread: at once when called there, otherwise posted behind the requests made before.
void wire_window(shell::App& app, const shell::Window& window);

// The frame task, once per window, main thread: the style sheet, the style class, an empty hidden
// title bar, transparent backgrounds and the window-state handler. A window whose GTK window is
// gone keeps the system's frame.
void apply(shell::App& app, const shell::Window& window);

// Builds and installs the frame's style sheet for `screen`, once per process: a parse error is
// recorded once and never retried.
void install_css(GdkScreen* screen);

} // namespace lunso::os::frame
