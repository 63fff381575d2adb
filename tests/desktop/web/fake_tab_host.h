/*
 * Stands in for the browser engine behind TabHost, so that code which opens and drives tabs can be
 * tested as plain function calls. A test first sets failures and answers, then runs the code, then
 * reads copies of what was recorded. One mutex guards all the state, because jobs run on threads
 * of their own. Script answers and load reports are delivered after it is released, since those
 * callbacks may call the host again. Handlers kept in the tabs can own the host in turn, so tests
 * hold it through the small owner class at the end, which breaks that circle.
 */
#pragma once
// Web tabs without a display: a tab host that keeps its tabs in memory, records what is asked
// of it and the events sent, and lets a test fail any operation or answer evaluations by hand.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/web/tab_host.h"

namespace lunso::web::testing {

struct SentEvent {
  std::optional<std::string> target;  // none: every window
  std::string name;
  Json payload;
  // Lets a test compare whole lists, so an extra event or a wrong order fails as well.
  friend bool operator==(const SentEvent&, const SentEvent&) = default;
};

// An evaluation that answered the string `text`.
inline shell::EvalOutcome answered(std::string text) {
  return shell::EvalValue{shell::EvalValue::Kind::Text, std::move(text)};
}

struct FakeTab {
  std::string window;
  // Holds the handlers that tests call by hand, such as on_new_window. Its bounds follow
  // set_bounds, but its url stays the one the tab was opened with.
  shell::ChildWebViewConfig config;
  std::vector<shell::UserScript> scripts;
  // Addresses visited after the first, oldest first; the first one is in config.url.
  std::vector<std::string> navigations;
  bool visible = true;
};

// Public methods take the lock themselves, while failure, note and on_tab expect it to be held.
// The mutex is not recursive, so a public method must not call another while it holds the lock.
class FakeTabHost final : public TabHost {
 public:
  // Indexing the map is enough to create the window.
  FakeTabHost() { m_windows["main"]; }
  ~FakeTabHost() override {
    // Jobs must end by themselves, since the host waits here for each of them.
    for (auto& t : m_threads) t.join();
  }

  // --- set-up and inspection
  void add_window(const std::string& label) { std::lock_guard l(m_mutex); m_windows[label]; }
  // Makes the named operation ("add_tab", "navigate", "show", ...) fail with `error`.
  void fail(const std::string& op, std::string error) { std::lock_guard l(m_mutex); m_failures[op] = std::move(error); }
  // The answer stays in force for later evaluations until it is replaced; none leaves them
  // unanswered.
  void answer_evaluations(std::optional<shell::EvalOutcome> result) { std::lock_guard l(m_mutex); m_eval_answer = result; }
  // Answers the next evaluations in turn, before the standing answer.
  void queue_evaluation(shell::EvalOutcome result) { std::lock_guard l(m_mutex); m_queued.push_back(std::move(result)); }
  void clear_queue() { std::lock_guard l(m_mutex); m_queued.clear(); }
  void set_engine_url(std::string from, std::string to) { std::lock_guard l(m_mutex); m_engine[from] = to; }
  // The media type every tab's page came with.
  void set_content_type(std::string type) { std::lock_guard l(m_mutex); m_content_type = std::move(type); }
  // Gives a copy, which can be read without the lock but does not follow later changes.
  std::optional<FakeTab> tab(const std::string& label) const {
    std::lock_guard l(m_mutex);
    auto it = m_tabs.find(label);
    if (it == m_tabs.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> log() const { std::lock_guard l(m_mutex); return m_log; }
  void clear_log() { std::lock_guard l(m_mutex); m_log.clear(); }
  std::vector<SentEvent> events() const { std::lock_guard l(m_mutex); return m_events; }
  void clear_events() { std::lock_guard l(m_mutex); m_events.clear(); }
  std::vector<std::string> evaluated() const { std::lock_guard l(m_mutex); return m_evaluated; }
  std::vector<std::string> focused() const { std::lock_guard l(m_mutex); return m_focused; }
  // Ends the unanswered evaluations without an answer, as work that is dropped would.
  void drop_evaluations() {
    // Declared outside the inner block so that the callbacks are destroyed after the lock is
    // released: their destruction may run code that calls this host.
    std::vector<std::function<void(shell::EvalOutcome)>> pending;
    {
      std::lock_guard l(m_mutex);
      pending.swap(m_pending);
    }
  }
  // Lets go of the tabs and, with them, the handlers that keep this host.
  void drop_tabs() {
    // As in drop_evaluations, the locals outlive the lock, because destroying a handler can
    // release other objects it holds.
    std::map<std::string, FakeTab> tabs;
    std::map<std::string, std::function<void(const LoadStep&)>> reports;
    std::vector<std::function<void(const LoadStep&)>> closed;
    {
      std::lock_guard l(m_mutex);
      tabs.swap(m_tabs);
      reports.swap(m_load_reports);
      closed.swap(m_closed_reports);
    }
  }

  // --- TabHost
  bool exists(std::string_view label) const override {
    std::lock_guard l(m_mutex);
    // Windows count too, since a window's own page goes by the window's label.
    return m_tabs.contains(std::string(label)) || m_windows.contains(std::string(label));
  }
  std::vector<std::string> webviews_of(std::string_view window) const override {
    std::lock_guard l(m_mutex);
    std::vector<std::string> out;
    if (!m_windows.contains(std::string(window))) return out;
    // The window's own page comes first, then its tabs in the order of their labels, as the map is
    // sorted. An unknown window gives an empty list.
    out.emplace_back(window);
    for (const auto& [label, tab] : m_tabs) {
      if (tab.window == window) out.push_back(label);
    }
    return out;
  }
  Status add_tab(std::string_view window, shell::ChildWebViewConfig config) override {
    std::lock_guard l(m_mutex);
    // A failure set by the test comes before everything else, so such a call changes nothing and
    // leaves no line in the log.
    if (auto f = failure("add_tab")) return *f;
    if (!m_windows.contains(std::string(window))) return std::unexpected(std::string("window not found"));
    note("add_tab " + config.label + " " + config.url);
    // Copied first, because config is moved from in the next statement, where the label is still
    // needed as the key.
    std::string label = config.label;
    m_tabs[label] = FakeTab{std::string(window), std::move(config), {}, {}, true};
    return {};
  }
  Status add_script(std::string_view label, shell::UserScript script, std::chrono::milliseconds) override {
    std::lock_guard l(m_mutex);
    if (auto f = failure("add_script")) return *f;
    // Logged before the tab is looked up, so a call for an unknown tab appears in the log although
    // it fails.
    note("add_script " + std::string(label));
    return on_tab(label, [&](FakeTab& t) { t.scripts.push_back(std::move(script)); });
  }
  Status navigate(std::string_view label, const std::string& url) override {
    std::lock_guard l(m_mutex);
    if (auto f = failure("navigate")) return *f;
    note("navigate " + std::string(label) + " " + url);
    return on_tab(label, [&](FakeTab& t) { t.navigations.push_back(url); });
  }
  Status show(std::string_view label) override { return simple("show", label, [](FakeTab& t) { t.visible = true; }); }
  Status hide(std::string_view label) override { return simple("hide", label, [](FakeTab& t) { t.visible = false; }); }
  Status set_bounds(std::string_view label, shell::LogicalRect b) override {
    std::lock_guard l(m_mutex);
    if (auto f = failure("set_bounds")) return *f;
    // The log cuts fractions off, so a width of 10.7 is logged as 10; the tab itself keeps the
    // exact rectangle.
    note("set_bounds " + std::string(label) + " " + std::to_string(int(b.x)) + "," + std::to_string(int(b.y)) + " " +
         std::to_string(int(b.width)) + "x" + std::to_string(int(b.height)));
    return on_tab(label, [&](FakeTab& t) { t.config.bounds = b; });
  }
  Status reload(std::string_view label) override { return simple("reload", label, [](FakeTab&) {}); }
  Status close(std::string_view label) override {
    std::lock_guard l(m_mutex);
    if (auto f = failure("close")) return *f;
    note("close " + std::string(label));
    if (!m_tabs.erase(std::string(label))) return std::unexpected(std::string("webview not found"));
    // The report is moved aside, not destroyed. If loads were not watched, the index creates an
    // empty function, which does no harm because closed reports are not called.
    m_closed_reports.push_back(std::move(m_load_reports[std::string(label)]));
    m_load_reports.erase(std::string(label));
    return {};
  }
  Status go(std::string_view label, HistoryStep step) override {
    std::lock_guard l(m_mutex);
    if (auto f = failure("go")) return *f;
    // Only the log shows the step: the tab is not looked up, and url() answers the same as before.
    note("go " + std::string(label) + (step == HistoryStep::Back ? " back" : " forward"));
    return {};
  }
  // An unknown tab fails, then a queued answer is used up, then the standing one applies; without
  // any of these the callback is kept. A call with an answer runs the callback on the caller's
  // thread before it returns.
  void evaluate(std::string_view label, std::string body, std::string world,
                std::function<void(shell::EvalOutcome)> done) override {
    std::optional<shell::EvalOutcome> answer;
    {
      std::lock_guard l(m_mutex);
      // Recorded before the tab is looked up, so evaluations in unknown tabs are listed too.
      m_evaluated.push_back(std::string(label) + "|" + world + "|" + body);
      if (!m_tabs.contains(std::string(label))) {
        answer = std::unexpected(std::string("webview not found"));
      } else if (!m_queued.empty()) {
        answer = std::move(m_queued.front());
        m_queued.erase(m_queued.begin());
      } else {
        // Copied, not moved, so that it also serves the next evaluation.
        answer = m_eval_answer;
      }
    }
    if (answer) {
      // Runs after the lock is released, so the callback may use the host.
      done(*answer);
    } else {
      // Kept unanswered, like a promise that never settles.
      std::lock_guard l(m_mutex);
      m_pending.push_back(std::move(done));
    }
  }
  std::expected<std::string, std::string> url(std::string_view label) const override {
    std::lock_guard l(m_mutex);
    auto it = m_tabs.find(std::string(label));
    if (it == m_tabs.end()) return std::unexpected(std::string("webview not found"));
    // The last navigation counts as the current address at once; no load has to finish.
    return it->second.navigations.empty() ? it->second.config.url : it->second.navigations.back();
  }
  std::expected<std::string, std::string> content_type(std::string_view label) const override {
    std::lock_guard l(m_mutex);
    if (!m_tabs.contains(std::string(label))) return std::unexpected(std::string("webview not found"));
    return m_content_type;
  }
  void track_downloads(std::string_view label) override {
    std::lock_guard l(m_mutex);
    note("track_downloads " + std::string(label));
  }
  void watch_loads(std::string_view label, std::function<void(const LoadStep&)> report) override {
    std::lock_guard l(m_mutex);
    note("watch_loads " + std::string(label));
    // A second call for the same label replaces the earlier report.
    m_load_reports[std::string(label)] = std::move(report);
  }
  Status refuse_local_files(std::string_view label, std::chrono::milliseconds) override {
    std::lock_guard l(m_mutex);
    if (auto f = failure("refuse_local_files")) return *f;
    note("refuse_local_files " + std::string(label));
    return {};
  }
  // Reports a step of the tab's loads, as the engine would.
  void load_step(const std::string& label, const LoadStep& step) {
    // The report is copied under the lock and called without it, because it may call the host. A
    // tab whose loads are not watched is passed over.
    std::function<void(const LoadStep&)> report;
    {
      std::lock_guard l(m_mutex);
      auto it = m_load_reports.find(label);
      if (it == m_load_reports.end()) return;
      report = it->second;
    }
    report(step);
  }
  std::expected<std::string, std::string> window_of(std::string_view label) const override {
    std::lock_guard l(m_mutex);
    auto it = m_tabs.find(std::string(label));
    if (it == m_tabs.end()) return std::unexpected(std::string("webview not found"));
    return it->second.window;
  }
  std::string engine_url(const std::string& url) const override {
    std::lock_guard l(m_mutex);
    auto it = m_engine.find(url);
    // Addresses without an entry from set_engine_url come back unchanged.
    return it == m_engine.end() ? url : it->second;
  }
  void focus_app_page(std::string_view window) override {
    std::lock_guard l(m_mutex);
    // Repeated calls are all kept, so a test can count them.
    m_focused.emplace_back(window);
  }
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(m_mutex);
    m_events.push_back(SentEvent{std::nullopt, std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard l(m_mutex);
    m_events.push_back(SentEvent{std::string(label), std::string(event), payload});
  }
  void spawn_blocking(std::function<void()> job) override {
    std::lock_guard l(m_mutex);
    // The thread starts at once and is joined when the host is destroyed.
    m_threads.emplace_back(std::move(job));
  }

 private:
  // None means go on; otherwise the inner Status holds the error to return. Nothing removes an
  // entry, so an operation made to fail keeps failing for the life of the host.
  std::optional<Status> failure(const std::string& op) const {
    auto it = m_failures.find(op);
    if (it == m_failures.end()) return std::nullopt;
    return Status(std::unexpected(it->second));
  }
  void note(std::string line) { m_log.push_back(std::move(line)); }
  template <typename F>
  Status on_tab(std::string_view label, F&& fn) {
    auto it = m_tabs.find(std::string(label));
    if (it == m_tabs.end()) return std::unexpected(std::string("webview not found"));
    // Runs under the caller's lock, so fn must touch only the tab and not call the host.
    fn(it->second);
    return {};
  }
  template <typename F>
  Status simple(const std::string& op, std::string_view label, F&& fn) {
    // Takes the lock itself, so it must be called without it, unlike the other helpers here.
    std::lock_guard l(m_mutex);
    if (auto f = failure(op)) return *f;
    note(op + " " + std::string(label));
    return on_tab(label, fn);
  }

  // Mutable because the const readers lock it too.
  mutable std::mutex m_mutex;
  std::map<std::string, std::monostate, std::less<>> m_windows;
  std::map<std::string, FakeTab> m_tabs;
  std::map<std::string, std::string> m_failures;
  std::map<std::string, std::string> m_engine;
  std::string m_content_type = "text/html";
  std::optional<shell::EvalOutcome> m_eval_answer;
  std::vector<shell::EvalOutcome> m_queued;
  std::vector<std::string> m_log;
  std::vector<SentEvent> m_events;
  std::vector<std::string> m_evaluated;
  std::vector<std::string> m_focused;
  std::vector<std::thread> m_threads;
  std::vector<std::function<void(shell::EvalOutcome)>> m_pending;
  std::map<std::string, std::function<void(const LoadStep&)>> m_load_reports;
  // Those of closed tabs go with the host, as the engine's views keep them until they go.
  std::vector<std::function<void(const LoadStep&)>> m_closed_reports;
};

// Owns a fake host; when it goes, the host's tabs go with their handlers, which keep the host.
class FakeHost {
 public:
  FakeHost() : m_host(std::make_shared<FakeTabHost>()) {}
  // The host owns its tabs, their handlers own the host, and so its count would not reach zero by
  // itself.
  ~FakeHost() { m_host->drop_tabs(); }
  // With copies, the first one to go would drop the tabs while another was still using them.
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  FakeTabHost* operator->() const { return m_host.get(); }
  FakeTabHost& operator*() const { return *m_host; }
  // For code that keeps the host as a shared TabHost, such as registered commands. The host may
  // then outlive this owner, but without its tabs.
  std::shared_ptr<FakeTabHost> shared() const { return m_host; }

 private:
  std::shared_ptr<FakeTabHost> m_host;
};

} // namespace lunso::web::testing
