#pragma once
// Plain records the shell hands to its hooks and listeners: sizes and positions, monitors,
// colours, and the window, web-view, page-load, navigation and run events.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lunso::shell {

// Physical pixels are device pixels: logical (GTK) units times the scale factor.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// An RGBA image, 8 bits per channel, row by row without padding.
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The monitor less panels and docks.
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1;
};

enum class Theme { Light, Dark };

enum class DragDropKind { Enter, Over, Drop, Leave };

struct DragDrop {
  DragDropKind kind = DragDropKind::Enter;
  std::vector<std::string> paths;  // the dragged files; empty for Leave
  PhysicalPosition position;       // in the web view, physical pixels
};

class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused, Resized, Moved, ScaleFactorChanged, ThemeChanged, DragDrop };

  explicit WindowEvent(Kind kind) : m_kind(kind) {}
  Kind kind() const { return m_kind; }

  bool focused = false;           // Focused: gained (true) or lost
  PhysicalSize size;              // Resized: the new inner size
  PhysicalPosition position;      // Moved: the new outer position
  double scale_factor = 1;        // ScaleFactorChanged
  Theme theme = Theme::Light;     // ThemeChanged
  DragDrop drag_drop;             // DragDrop

  // CloseRequested only: keeps the window open. Every listener still sees the event.
  void prevent_close() { m_close_prevented = true; }
  bool close_prevented() const { return m_close_prevented; }

 private:
  Kind m_kind;
  bool m_close_prevented = false;
};

enum class PageLoadKind { Started, Finished };

struct PageLoad {
  PageLoadKind kind = PageLoadKind::Started;
  std::string url;
};

// A navigation a web view is about to make. `new_window` is set for a request to open the
// address in a new window (a target "_blank" link or window.open); the shell never opens one.
struct Navigation {
  std::string url;
  bool new_window = false;
};

// A page's request for a new window, as a child web view reports it.
struct NewWindowRequest {
  std::string url;
  // The user input the request came from: every request made while one press, release or key
  // is handled carries the same number. None when the engine says no user asked for it.
  std::optional<std::uint64_t> gesture;
};

class RunEvent {
 public:
  enum class Kind { Ready, ExitRequested, Exit };

  RunEvent(Kind kind, std::optional<int> exit_code = std::nullopt) : m_kind(kind), m_exit_code(exit_code) {}
  Kind kind() const { return m_kind; }
  // ExitRequested and Exit: the status the process is to end with.
  std::optional<int> exit_code() const { return m_exit_code; }

  // ExitRequested only: the main loop goes on.
  void prevent_exit() { m_exit_prevented = true; }
  bool exit_prevented() const { return m_exit_prevented; }

 private:
  Kind m_kind;
  std::optional<int> m_exit_code;
  bool m_exit_prevented = false;
};

// A download started by a child web view.
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  // Requested: the proposed destination. Finished: where the file is, when known.
  std::optional<std::string> path;
  bool ok = false;  // Finished: whether the download completed
};

} // namespace lunso::shell
