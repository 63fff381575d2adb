#pragma once
// The configuration compiled into the program: identity, the one window definition, build and
// bundle settings, security settings, plug-in settings and the package information. Nothing of it
// is read from disk or from the environment at run time, and nothing changes it after start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/semver.h"

namespace lunso::config {

inline constexpr std::string_view kProductName = "Lunso";
// Held beside the product name; used where the build needs a lower-case program name.
inline constexpr std::string_view kLowerCaseName = "lunso";
// U+2014 EM DASH, spelled out as UTF-8 bytes so the source encoding cannot change it.
inline constexpr std::string_view kDescription =
    "Lunso \xE2\x80\x94 local-first LLM-conversation internalization wiki";
inline constexpr std::string_view kAuthors = "Lunso";

// The configured update address. It is handed to the updater plug-in as it stands; the Linux
// self-update asks its own address and never fetches this one.
inline constexpr std::string_view kUpdaterEndpointPath = "/updates/macos/latest.json";

// The reverse-domain application identifier (a build setting); the per-user folders are named
// after it.
std::string_view app_identifier();
// The maker's site address (a build setting): scheme and host, no trailing "/".
std::string_view site_address();
// Base64 text of the updater's minisign public key file (a build setting).
std::string_view updater_pubkey();

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

// The margin the shell keeps free of a new window's monitor work area ("preventOverflow").
struct OverflowMargin {
  std::uint32_t width = 0;   // physical pixels
  std::uint32_t height = 0;  // physical pixels
  friend constexpr bool operator==(const OverflowMargin&, const OverflowMargin&) = default;
};

// A window's address: a path served by the asset scheme, or an outside address.
struct WindowUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;
  friend bool operator==(const WindowUrl&, const WindowUrl&) = default;
};

enum class WindowTheme { Light, Dark };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };

// One window definition. Each field carries the shell's window-configuration key it stands for.
// Fields left empty (nullopt) mean "not set": the shell's own behaviour applies.
struct WindowConfig {
  std::string label = "main";                                       // "label"
  WindowUrl url{WindowUrl::Kind::App, "index.html"};                // "url"
  bool create = true;                                               // "create"
  std::string title = std::string(kProductName);                    // "title"
  double width = 1632;                                              // "width", logical pixels
  double height = 1020;                                             // "height", logical pixels
  std::optional<double> min_width = 880;                            // "minWidth"
  std::optional<double> min_height = 600;                           // "minHeight"
  std::optional<double> max_width;                                  // "maxWidth"
  std::optional<double> max_height;                                 // "maxHeight"
  std::optional<double> x;                                          // "x"
  std::optional<double> y;                                          // "y"
  bool center = true;                                               // "center"
  std::optional<OverflowMargin> prevent_overflow = OverflowMargin{76, 62};  // "preventOverflow"
  bool use_https_scheme = true;                                     // "useHttpsScheme"
  std::optional<Rgba> background_color = Rgba{245, 247, 250, 255};  // "backgroundColor"

  bool decorations = true;                  // "decorations"
  bool resizable = true;                    // "resizable"
  bool maximizable = true;                  // "maximizable"
  bool minimizable = true;                  // "minimizable"
  bool closable = true;                     // "closable"
  bool focus = true;                        // "focus"
  bool focusable = true;                    // "focusable"
  bool visible = true;                      // "visible"
  bool shadow = true;                       // "shadow"
  bool drag_drop_enabled = true;            // "dragDropEnabled"
  bool browser_accelerator_keys = true;     // "browserAcceleratorKeys"
  bool allow_link_preview = true;           // "allowLinkPreview"
  bool general_autofill_enabled = true;     // "generalAutofillEnabled"

  bool fullscreen = false;                  // "fullscreen"
  bool maximized = false;                   // "maximized"
  bool transparent = false;                 // "transparent"
  bool always_on_top = false;               // "alwaysOnTop"
  bool always_on_bottom = false;            // "alwaysOnBottom"
  bool visible_on_all_workspaces = false;   // "visibleOnAllWorkspaces"
  bool content_protected = false;           // "contentProtected"
  bool skip_taskbar = false;                // "skipTaskbar"
  bool incognito = false;                   // "incognito"
  bool zoom_hotkeys_enabled = false;        // "zoomHotkeysEnabled"
  bool browser_extensions_enabled = false;  // "browserExtensionsEnabled"
  bool javascript_disabled = false;         // "javascriptDisabled"

  std::optional<std::string> user_agent;                    // "userAgent"
  std::optional<WindowTheme> theme;                         // "theme"
  std::optional<std::string> parent;                        // "parent" (a window label)
  std::optional<std::string> proxy_url;                     // "proxyUrl"
  std::optional<std::string> data_directory;                // "dataDirectory"
  std::optional<std::string> window_classname;              // "windowClassname"
  std::optional<std::string> additional_browser_args;       // "additionalBrowserArgs"
  std::optional<nlohmann::ordered_json> window_effects;     // "windowEffects"
  std::optional<bool> devtools;                             // "devtools"
  std::optional<BackgroundThrottling> background_throttling;  // "backgroundThrottling"
  bool has_new_window_handler = false;                      // "onNewWindow": none installed
};

// The interface's development server; only development builds load it.
struct DevUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string text() const;  // e.g. "http://localhost:1420/"
};

struct BuildConfig {
  DevUrl dev_url;
  std::string frontend_dist;              // relative to the configuration file's folder
  std::vector<std::string> bundle_icons;  // in this order
};

struct SecurityConfig {
  std::optional<std::string> csp;      // for built pages; none is set
  std::optional<std::string> dev_csp;  // for development pages; none is set
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers; none
};

struct AppConfig {
  std::string product_name;
  std::string lower_case_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // exactly one, labelled "main"
  BuildConfig build;
  SecurityConfig security;
  // Plug-in name to its settings, in insertion order.
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();

  // The first window definition with this label, or nullptr.
  const WindowConfig* find_window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
};

// The version this program was built as, parsed ("0.1.31").
SemVer app_version();

AppConfig make_app_config();
PackageInfo make_package_info();

} // namespace lunso::config
