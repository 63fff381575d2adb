#pragma once
// The definition a window is built from, and the description of a child web view.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/types.h"

namespace lunso::shell {

// A window's address: a path served by the asset scheme ("index.html", "notes/today"), or an
// outside address used as it stands.
struct WindowUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value = "index.html";
};

// The margin a new window keeps free of its monitor's work area, in physical pixels.
struct OverflowMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The window-configuration keys that mean something on this platform; sizes and positions in
// logical pixels. The defaults are the shell's own.
struct WindowConfig {
  std::string label = "main";
  WindowUrl url;
  bool create = true;  // built when the main loop is ready (configured windows only)
  std::string title = "Lunso";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  std::optional<OverflowMargin> prevent_overflow;
  // Shown before the page paints (window and web view); none leaves both at the toolkit's defaults.
  std::optional<Rgba> background_color;

  bool decorations = true;
  bool resizable = true;
  bool closable = true;
  bool focus = true;      // take the focus when first shown
  bool focusable = true;
  bool visible = true;
  bool drag_drop_enabled = true;  // report files dragged over the window
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
  std::optional<std::string> user_agent;
};

// Where a user script runs.
struct UserScript {
  enum class Time { DocumentStart, DocumentEnd };
  enum class Frames { TopFrame, AllFrames };
  std::string source;
  std::string world;  // empty: the page's own world
  Time time = Time::DocumentStart;
  Frames frames = Frames::TopFrame;
};

// A web view laid over an app window's page (a web tab). Its handlers run on the main thread.
struct ChildWebViewConfig {
  std::string label;
  std::string url = "about:blank";
  LogicalRect bounds;  // relative to the window's content area
  bool visible = true;
  std::vector<UserScript> scripts;  // added before the first load
  // False: scripts of the page's own markup (script elements, handler attributes, javascript:
  // addresses) never run; user scripts and evaluations still do.
  bool markup_scripts = true;

  // Answers whether a navigation of the view's own frames may go ahead.
  std::function<bool(const std::string& url)> on_navigation;
  std::function<void(const PageLoad&)> on_page_load;
  std::function<void(const std::string& title)> on_title;
  // A request to open an address in a new window; no window is ever opened.
  std::function<void(const NewWindowRequest&)> on_new_window;
  // Requested: answer false to cancel the download. Finished: the answer is not used.
  std::function<bool(const DownloadEvent&)> on_download;
};

} // namespace lunso::shell
