#pragma once
// What the web tabs need of the running shell: child web views by label, their scripts and
// address, events to the app windows and the focus of an app page. The Linux side implements it
// over the shell (desktop/os/linux/web/web_tabs.h); command tests put a fake in its place.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_handle.h"
#include "shell/types.h"
#include "shell/window.h"
#include "shell/window_config.h"

namespace lunso::web {

using Json = shell::Json;
using Status = shell::Status;

enum class HistoryStep { Back, Forward };

// One step of the loads of a tab's page, as the engine reports it on the main thread.
struct LoadStep {
  enum class Kind {
    Started,    // a load of the tab's page began
    Committed,  // its first answer arrived: the document is now that load's
    Failed,     // it ended without the page
    Finished,   // it ended (also after a failure)
    Busy,       // the engine has a load under way, asked for or begun
    Idle,       // it has none
  };
  // Why a load failed: another load took its place, it became a download, or anything else
  // (the engine then shows its own page for the address, which is not the page).
  enum class Failure { Replaced, Download, Error };
  LoadStep(Kind kind, std::string url = {}, Failure failure = Failure::Error, std::string error = {})
      : kind(kind), url(std::move(url)), failure(failure), error(std::move(error)) {}
  Kind kind = Kind::Started;
  std::string url;
  Failure failure = Failure::Error;
  std::string error;  // Failed: the engine's message
};


// Always owned by a shared pointer: the handlers of the tabs it makes keep it.
class TabHost : public std::enable_shared_from_this<TabHost> {
 public:
  virtual ~TabHost() = default;

  // Whether a web view bears the label.
  virtual bool exists(std::string_view label) const = 0;
  // The labels of the web views of a window: its own page and its child web views.
  virtual std::vector<std::string> webviews_of(std::string_view window) const = 0;

  // Lays a new child web view over the window's page; waits for the main thread.
  virtual Status add_tab(std::string_view window, shell::ChildWebViewConfig config) = 0;
  // Adds a user script for the pages the view loads from now on; waits at most `limit`.
  virtual Status add_script(std::string_view label, shell::UserScript script, std::chrono::milliseconds limit) = 0;
  virtual Status navigate(std::string_view label, const std::string& url) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status set_bounds(std::string_view label, shell::LogicalRect bounds) = 0;
  virtual Status reload(std::string_view label) = 0;
  virtual Status close(std::string_view label) = 0;
  // One step through the view's own history; fails only when it cannot be handed on.
  virtual Status go(std::string_view label, HistoryStep step) = 0;
  // Runs an async function body in `world` ("" for the page's own); `done` is called once, on
  // the main thread, also when the work cannot be handed on. The value is not read there.
  virtual void evaluate(std::string_view label, std::string body, std::string world,
                        std::function<void(shell::EvalOutcome)> done) = 0;
  // Records which downloads the tab's web view starts; returns at once. Failures are ignored.
  virtual void track_downloads(std::string_view label) = 0;
  // Calls `report` on the main thread with each step of the loads of the tab's page but their
  // starts, which the shell reports to the view's page-load handler, from the state the view is
  // in now; returns at once. Failures are ignored.
  virtual void watch_loads(std::string_view label, std::function<void(const LoadStep&)> report) = 0;
  // Keeps the view's pages from loading anything from local files but the page itself; waits
  // at most `limit`.
  virtual Status refuse_local_files(std::string_view label, std::chrono::milliseconds limit) = 0;
  // The label of the window that hosts a web view.
  virtual std::expected<std::string, std::string> window_of(std::string_view label) const = 0;
  // The address the view shows.
  virtual std::expected<std::string, std::string> url(std::string_view label) const = 0;
  // The media type of the response the shown page came with, as the engine received it.
  virtual std::expected<std::string, std::string> content_type(std::string_view label) const = 0;
  // An address as the web engine writes it when it reports it back.
  virtual std::string engine_url(const std::string& url) const = 0;
  // Gives the keyboard focus to the app page of a window; failures are ignored.
  virtual void focus_app_page(std::string_view window) = 0;

  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
  // `emit` for a report of which only the latest counts: one under the same `key` that has not
  // reached the pages yet is dropped. A host that delivers at once sends every one.
  virtual void emit_latest(std::string_view key, std::string_view event, const Json& payload) {
    (void)key;
    emit(event, payload);
  }
  virtual void spawn_blocking(std::function<void()> job) = 0;
};

// Makes the tab host for the application a command runs in; null when there is none.
using TabHostFactory = std::function<std::shared_ptr<TabHost>(shell::AppHandle&)>;

} // namespace lunso::web
