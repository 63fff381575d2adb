// Windows from their definition, window requests and queries across threads, close and
// destroy, the setup step, run events, the exit steps and plug-ins.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "shell/app_impl.h"
#include "window/shell_harness.h"
#include "support/temp_dir.h"

using namespace lunso::shell;
using namespace lunso::shell::testing;

namespace {

const char* kWindowPage = "<!doctype html><html><body>app</body></html>";

WindowConfig main_definition() {
  WindowConfig w;
  w.label = "main";
  w.title = "Lunso";
  w.width = 1632;
  w.height = 1020;
  w.min_width = 880;
  w.min_height = 600;
  w.center = true;
  // On the 1920x1200 work area this margin leaves at most 1844x1138, so the 1632x1020 asked for
  // above fits and is not reduced.
  w.prevent_overflow = OverflowMargin{76, 62};
  w.background_color = Rgba{245, 247, 250, 255};
  return w;
}

// Polls every 20 ms on the calling thread until the condition holds or the limit has passed. It is
// for state that changes only after the main loop or the window system has acted, so it must not
// be called on the main thread, which it would block.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// The colour on screen at a point of a window's content area (the X server keeps what was drawn).
std::optional<Rgba> pixel_at(App& app, const std::string& label, int x, int y) {
  // The drawing calls belong on the main thread. Two layers of "no value" meet here: call_main may
  // get no answer, and the lambda may find nothing to read. The closing value_or folds both into
  // one empty result, which equals no colour, so a caller can simply poll. The label must name an
  // existing window.
  return app.call_main(
      [&]() -> std::optional<Rgba> {
        GtkWindow* w = app.window(label)->gtk_window();
        if (!w || !gtk_widget_get_realized(GTK_WIDGET(w))) return std::nullopt;
        GdkPixbuf* pb = gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(w)), x, y, 1, 1);
        if (!pb) return std::nullopt;
        const guchar* p = gdk_pixbuf_get_pixels(pb);
        // The three channels are copied out before the unref, because `p` points into the pixbuf's
        // own memory. Alpha is set to 255 and not read, so compare only with opaque colours.
        Rgba c{p[0], p[1], p[2], 255};
        g_object_unref(pb);
        return c;
      },
      5s)
      .value_or(std::nullopt);
}

// Captures what the process writes to standard error while `fn` runs.
template <typename F>
std::string capture_stderr(F&& fn) {
  // mkstemp writes the real name over the XXXXXX in place, and so `path` can be used afterwards to
  // read and remove the file.
  std::string path = lunso::test_support::temp_root() + "/lunso-stderr-XXXXXX";
  int fd = mkstemp(path.data());
  // Text buffered before the capture goes to the old target first; otherwise it would turn up in
  // the result. The flush after `fn` does the same in the other direction, before descriptor 2 is
  // put back.
  fflush(stderr);
  int saved = dup(2);
  // Redirecting the descriptor and not the stream also catches output that libraries write
  // straight to descriptor 2. `saved` keeps the old target open so that it can be restored.
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  // Opened afresh by name, so reading starts at the beginning and not at the offset the writes
  // left behind.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  return text;
}

} // namespace

TEST(ShellWindow, TheMainWindowFollowsItsDefinition) {
  Builder b;
  b.window(main_definition()).assets(memory_assets({{"/index.html", kWindowPage}}));
  int status = run_scenario(std::move(b), [&](App& app) {
    Window main = *app.window("main");
    EXPECT_TRUE(eventually([&] { return main.inner_size() == PhysicalSize{1632, 1020}; }))
        << main.inner_size()->width << "x" << main.inner_size()->height;
    EXPECT_EQ(main.title(), "Lunso");
    EXPECT_EQ(main.scale_factor(), 1.0);
    // The centre of the 1920x1200 work area: (1920 - 1632) / 2 = 144 and (1200 - 1020) / 2 = 90. A
    // display of another size would change these numbers, which is why the work area is checked as
    // well.
    EXPECT_TRUE(eventually([&] { return main.outer_position() == PhysicalPosition{144, 90}; })) << "centred";
    auto monitor = main.current_monitor();
    ASSERT_TRUE(monitor.has_value() && monitor->has_value());
    EXPECT_EQ((*monitor)->work_area_size, (PhysicalSize{1920, 1200}));

    // Never smaller than the minimum size, whatever is asked.
    ASSERT_TRUE(main.set_inner_size({500, 400}));
    // Both sides were asked for below their minimum, 500 against 880 and 400 against 600, so both
    // are raised.
    EXPECT_TRUE(eventually([&] { return main.inner_size() == PhysicalSize{880, 600}; }))
        << main.inner_size()->width << "x" << main.inner_size()->height;

    // A window larger than the work area less the margin is made to fit.
    WindowConfig huge = main_definition();
    huge.label = "huge";
    huge.width = 3000;
    huge.height = 3000;
    auto big = app.create_window(huge);
    ASSERT_TRUE(big.has_value()) << big.error();
    // Each side is cut to the work area less its margin: 1920 - 76 = 1844 and 1200 - 62 = 1138.
    EXPECT_TRUE(eventually([&] { return big->inner_size() == PhysicalSize{1920 - 76, 1200 - 62}; }))
        << big->inner_size()->width << "x" << big->inner_size()->height;
    // The first `huge` window is still open, so its label is taken.
    EXPECT_FALSE(app.create_window(huge).has_value()) << "labels are unique";
  });
  EXPECT_EQ(status, 0);
}

// Before the page paints, the window shows its background colour, never white.
TEST(ShellWindow, TheBackgroundColourShowsBeforeThePagePaints) {
  // Holding the responders keeps the request for the page open, so the engine has no content to
  // paint and the window's own colour stays on screen. The mutex is needed because the handler
  // adds to the list while the test body clears it.
  auto held = std::make_shared<std::vector<SchemeResponder>>();
  auto mutex = std::make_shared<std::mutex>();
  Builder b;
  WindowConfig w = main_definition();
  w.url = WindowUrl{WindowUrl::Kind::External, "hang://localhost/never"};
  b.window(w).uri_scheme("hang", [held, mutex](SchemeContext, SchemeRequest, SchemeResponder r) {
    std::lock_guard lock(*mutex);
    held->push_back(std::move(r));  // never answered while the test looks
  });
  int status = run_scenario(std::move(b), [&](App& app) {
    // The point (800, 500) lies well inside the 1632x1020 window, and the expected colour is the
    // background of main_definition().
    EXPECT_TRUE(eventually([&] { return pixel_at(app, "main", 800, 500) == Rgba{245, 247, 250, 255}; }, 10s));
    std::lock_guard lock(*mutex);
    // The held responders are let go while the app is still running, not after the scenario has
    // ended.
    held->clear();
  });
  EXPECT_EQ(status, 0);
}

TEST(ShellWindow, RequestsFromAnotherThreadRunInOrderAndQueriesWait) {
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kWindowPage}}));
  int status = run_scenario(std::move(b), [&](App& app) {
    Window main = *app.window("main");
    // Success here only means that the request was accepted. If any two of the fifty ran out of
    // order, or the query overtook them, the title read next could be a different one.
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(main.set_title("title " + std::to_string(i)));
    EXPECT_EQ(main.title(), "title 50") << "posted requests run in the order posted, before a later query";
    ASSERT_TRUE(main.set_outer_position({100, 80}));
    ASSERT_TRUE(main.set_inner_size({900, 700}));
    // Unlike the title, position and size pass through the window system, which applies them in
    // its own time, so a single query straight after the request could still see the old values.
    EXPECT_TRUE(eventually([&] { return main.outer_position() == PhysicalPosition{100, 80}; }));
    EXPECT_TRUE(eventually([&] { return main.inner_size() == PhysicalSize{900, 700}; }));
    ASSERT_TRUE(main.hide());
    EXPECT_EQ(main.is_visible(), false);
    ASSERT_TRUE(main.show());
    EXPECT_EQ(main.is_visible(), true);
    EXPECT_EQ(main.is_maximized(), false);
    EXPECT_EQ(main.is_fullscreen(), false);
    EXPECT_TRUE(main.set_icon(Icon{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32}));
    // A 32x32 icon needs 32 * 32 * 4 = 4096 bytes, as given in the line above; 10 bytes are
    // refused.
    EXPECT_FALSE(main.set_icon(Icon{std::vector<std::uint8_t>(10, 0), 32, 32})) << "pixels that do not fit the size";
    EXPECT_TRUE(main.center());
    EXPECT_TRUE(main.set_background_color(Rgba{1, 2, 3, 255}));

    // A handle is only an app and a label, and making one does not check that the window exists.
    // The failure appears when the handle is used.
    Window missing(&app, "win-404");
    EXPECT_FALSE(missing.inner_size().has_value());
    auto on_main = app.call_main([&] { return missing.show().has_value(); }, 5s);
    EXPECT_EQ(on_main, false) << "on the main thread a request for a missing window fails at once";
  });
  EXPECT_EQ(status, 0);
}

TEST(ShellWindow, CloseRequestsCanBePreventedAndDestroyedWindowsReport) {
  auto events = std::make_shared<std::vector<std::string>>();
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kWindowPage}}));
  // Hooks run in the order they were added, on the same event object, so the prevention set here
  // is visible to the second hook. Only `main` is protected; the close of `win-1` goes through.
  b.on_window_event([events](App&, const Window& window, WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::CloseRequested) {
      events->push_back(window.label() + " close");
      if (window.label() == "main") event.prevent_close();
    }
    if (event.kind() == WindowEvent::Kind::Destroyed) events->push_back(window.label() + " destroyed");
  });
  b.on_window_event([events](App&, const Window& window, WindowEvent& event) {
    // A later hook still sees a close that an earlier one prevented.
    if (event.kind() == WindowEvent::Kind::CloseRequested) {
      events->push_back(window.label() + " close seen " + (event.close_prevented() ? "prevented" : "open"));
    }
  });
  int status = run_scenario(std::move(b), [&](App& app) {
    auto second = app.create_window(test_window("win-1"));
    ASSERT_TRUE(second.has_value());
    auto third = app.create_window(test_window("win-2"));
    ASSERT_TRUE(third.has_value());
    auto listener_saw = std::make_shared<std::atomic<int>>(0);
    // A listener on one window, beside the hooks for all windows. It counts to show that the
    // destruction of `win-1` is told once and that of `win-2` not at all.
    second->on_event([listener_saw](const WindowEvent& e) {
      if (e.kind() == WindowEvent::Kind::Destroyed) ++*listener_saw;
    });
    // gtk_window_close asks for a close as the title bar's button would, so the close can be
    // prevented. It may take effect after the call has returned, hence the wait below.
    app.call_main([&] { gtk_window_close(app.window("main")->gtk_window()); }, 5s);
    app.call_main([&] { gtk_window_close(second->gtk_window()); }, 5s);
    EXPECT_TRUE(eventually([&] { return !app.window("win-1").has_value(); }));
    // The close of `main` was asked for before that of `win-1`, which is gone by now, so `main` is
    // not merely still waiting for its turn.
    EXPECT_TRUE(app.window("main").has_value()) << "a prevented close leaves the window";

    // A destroy request is posted even from the main thread: the window is still there after it.
    auto still_there = app.call_main(
        [&] {
          (void)third->destroy();
          // This runs in the same main-loop callback as destroy(), so a posted request cannot have
          // run yet.
          return app.window("win-2").has_value();
        },
        5s);
    EXPECT_EQ(still_there, true);
    EXPECT_TRUE(eventually([&] { return !app.window("win-2").has_value(); }));
    EXPECT_EQ(listener_saw->load(), 1);
    // Passing through the main loop once more lets work queued earlier finish before `events`,
    // which has no lock, is read.
    app.call_main([] {}, 5s);
    // `win-2` has no close lines: destroy() skips the close request, so hooks get no chance to
    // prevent it.
    EXPECT_EQ(*events, (std::vector<std::string>{"main close", "main close seen prevented", "win-1 close",
                                                 "win-1 close seen open", "win-1 destroyed", "win-2 destroyed"}));
    std::vector<std::string> labels;
    for (const auto& w : app.windows()) labels.push_back(w.label);
    EXPECT_EQ(labels, std::vector<std::string>{"main"});
  });
  EXPECT_EQ(status, 0);
}

// A window asked for while the main loop is busy for longer than the caller waits: the caller
// gets the error, and the window built afterwards does not stay behind.
TEST(ShellWindow, AWindowBuiltAfterItsCallerGaveUpIsDestroyed) {
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kWindowPage}}));
  int status = run_scenario(std::move(b), [&](App& app) {
    // Blocks the main loop for half a second longer than kQueryLimit, so create_window() gives up
    // first while its request is still queued.
    app.post_main([] { std::this_thread::sleep_for(kQueryLimit + 500ms); });
    auto late = app.create_window(test_window("win-1"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "the main loop did not answer");
    // Returns once the main loop is free again and has worked through what was queued before it,
    // the late window included.
    app.call_main([] {}, 5s);
    EXPECT_TRUE(eventually([&] { return !app.window("win-1").has_value(); }));
    std::vector<std::string> labels;
    for (const auto& w : app.windows()) labels.push_back(w.label);
    EXPECT_EQ(labels, std::vector<std::string>{"main"});
  });
  EXPECT_EQ(status, 0);
}

// The order of start and end: plug-ins are initialised, told of run events and do their exit
// work in the order added; the setup step runs once "main" exists; an exit can be prevented.
TEST(ShellWindow, SetupRunEventsAndExitStepsInOrder) {
  auto log = std::make_shared<std::vector<std::string>>();
  // Turns an event into a log word. A missing exit code shows as -1, which no expected line
  // contains, so it would fail the comparison.
  auto name_of = [](const RunEvent& e) {
    switch (e.kind()) {
      case RunEvent::Kind::Ready: return std::string("ready");
      case RunEvent::Kind::ExitRequested: return "exit requested " + std::to_string(e.exit_code().value_or(-1));
      case RunEvent::Kind::Exit: return "exit " + std::to_string(e.exit_code().value_or(-1));
    }
    return std::string();
  };
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kWindowPage}}));
  b.state().manage(std::make_shared<int>(42));
  for (std::string name : {"first", "second"}) {
    Plugin p;
    p.name = name;
    p.init = [log, name](App& app) -> std::expected<void, std::string> {
      // The count of 0 in the expected log shows that plug-ins are initialised before the windows
      // of the definition are made.
      log->push_back(name + " init, windows " + std::to_string(app.windows().size()));
      return {};
    };
    p.on_run_event = [log, name, name_of](App&, RunEvent& e) { log->push_back(name + " " + name_of(e)); };
    p.on_exit = [log, name](App&) { log->push_back(name + " exit work"); };
    b.plugin(std::move(p));
  }
  auto prevented = std::make_shared<bool>(false);
  // Only the first exit request is prevented; the flag lets the second one through. The plug-ins'
  // handlers have been told by the time this one runs, so they log the prevented request too.
  b.on_run_event([log, name_of, prevented](App&, RunEvent& e) {
    log->push_back("program " + name_of(e));
    if (e.kind() == RunEvent::Kind::ExitRequested && !*prevented) {
      *prevented = true;
      e.prevent_exit();
    }
  });
  // Declared outside the setup step because the thread must outlive it: setup has to return before
  // the main loop can serve the exits. It is joined once run() has returned.
  std::thread driver;
  b.setup([&](App& app) -> std::expected<void, std::string> {
    log->push_back("setup, main exists " + std::to_string(app.window("main").has_value()));
    EXPECT_EQ(*app.state().get<int>(), 42);
    driver = std::thread([&app] {
      app.exit(3);  // prevented by the program
      // Waits until the main loop has dealt with the first exit, so the two requests are handled
      // one after the other and not together.
      app.call_main([] {}, 5s);
      app.exit(7);
    });
    return {};
  });
  auto app = b.build();
  ASSERT_TRUE(app.has_value()) << app.error();
  // The status is the code of the exit that went through, 7, and not that of the prevented one, 3.
  EXPECT_EQ((*app)->run(), 7);
  driver.join();
  // An exit request goes to all handlers in turn. The exit itself is done plug-in by plug-in:
  // `first` gets its event and does its exit work before `second` is told, and the program comes
  // last.
  EXPECT_EQ(*log, (std::vector<std::string>{
                      "first init, windows 0", "second init, windows 0", "setup, main exists 1", "first ready",
                      "second ready", "program ready", "first exit requested 3", "second exit requested 3",
                      "program exit requested 3", "first exit requested 7", "second exit requested 7",
                      "program exit requested 7", "first exit 7", "first exit work", "second exit 7",
                      "second exit work", "program exit 7"}));
}

TEST(ShellWindow, AFailedSetupStepEndsTheStartWithItsReport) {
  bool exit_seen = false;
  // The report goes to standard error and not into a return value, so the whole start runs under
  // capture.
  std::string err = capture_stderr([&] {
    Builder b;
    b.window(test_window("main")).assets(memory_assets({{"/index.html", kWindowPage}}));
    b.setup([](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("vault root unusable")); });
    b.on_run_event([&](App&, RunEvent& e) { exit_seen = exit_seen || e.kind() == RunEvent::Kind::Exit; });
    auto app = b.build();
    // The build succeeds because the setup step runs only inside run(), which then ends with
    // status 101.
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ((*app)->run(), 101);
  });
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: vault root unusable\n"), std::string::npos)
      << err;
  // A start that failed is not an exit: the program's handler is never given the Exit event.
  EXPECT_FALSE(exit_seen);
}

TEST(ShellWindow, APluginThatFailsToInitialiseFailsTheBuild) {
  Builder b;
  Plugin p;
  p.name = "broken";
  // Unlike a failed setup step, this ends in build(), and the caller gets the plug-in's name
  // together with its own message.
  p.init = [](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no database")); };
  b.plugin(std::move(p));
  auto app = b.build();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error(), "plugin `broken` failed to initialise: no database");
}

TEST(ShellWindow, PluginsAddedWhileRunningBringTheirScriptsAndCommands) {
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kWindowPage}}));
  int status = run_scenario(std::move(b), [&](App& app) {
    WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    Plugin late;
    late.name = "late";
    late.scripts = {"window.__late = 'here';"};
    // The page invokes `plugin:late|ping`, but the handler is given only `ping`, without the
    // prefix. Its answer also tells which thread it ran on.
    late.on_command = [](App& app, std::string_view command, Invoke&&, Responder reply) {
      if (command != "ping") return false;
      reply.resolve(Json(app.on_main_thread() ? "pong on main" : "pong"));
      return true;
    };
    ASSERT_TRUE(app.add_plugin(late));
    EXPECT_FALSE(app.add_plugin(late).has_value()) << "a second plug-in of the same name";
    Plugin refused;
    refused.name = "refused";
    refused.init = [](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no")); };
    // The plug-in's own message comes back unchanged, without the text that build() puts around
    // it.
    EXPECT_EQ(app.add_plugin(refused), Status(std::unexpected(std::string("no"))));

    EXPECT_EQ(page_call(main, "return await window.__lunso.invoke('plugin:late|ping');"), Json("pong on main"));
    Json r = page_call(main, "try { await window.__lunso.invoke('plugin:refused|x'); } catch (e) { return e; }");
    // The refused plug-in was not kept, so its command is unknown, the same as for a name that was
    // never added.
    EXPECT_EQ(r, "Command plugin:refused|x not found");
    // The page was loaded before the plug-in came, so it lacks the script until it is loaded
    // again.
    ASSERT_TRUE(main.reload());
    EXPECT_TRUE(wait_for_script(main, "window.__late === 'here'")) << "the plug-in's script runs in pages loaded after it";
  });
  EXPECT_EQ(status, 0);
}

// The engine keeps its stores directly in the data folder, each under one of the names that the
// interface's file-system access refuses; nothing else appears there.
TEST(ShellWindow, TheEnginesStoresLieUnderTheRefusedNames) {
  lunso::test_support::TempDir made("lunso-webdata");
  const std::string& dir = made.path();
  Builder b;
  b.window(test_window("main"))
      .assets(memory_assets({{"/index.html", kWindowPage}}))
      .web_data(WebDataConfig{dir, {}, {}});
  int status = run_scenario(std::move(b), [&](App& app) {
    WebView main = app.window("main")->webview();
    ASSERT_TRUE(wait_for_page(main));
    // Makes the engine create its stores by writing to each kind. The cookie has a max-age because
    // a session cookie need not reach the disk, and the promise resolves on the transaction's
    // `oncomplete`, when the record has been committed.
    Json r = page_call(main, R"JS(
      localStorage.setItem('k', 'v');
      sessionStorage.setItem('k', 'v');
      document.cookie = 'c=1; max-age=1000';
      await new Promise((resolve, reject) => {
        const open = indexedDB.open('db', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('s');
        open.onsuccess = () => {
          const tx = open.result.transaction('s', 'readwrite');
          tx.objectStore('s').put('value', 'key');
          tx.oncomplete = resolve;
          tx.onerror = reject;
        };
        open.onerror = reject;
      });
      let cache = 'none';
      // The cache store opens for the application's pages, though it keeps only web addresses.
      if (self.caches) { const c = await caches.open('c'); cache = (await caches.keys()).join(); }
      return { ls: localStorage.getItem('k'), cache };
    )JS");
    EXPECT_EQ(r["ls"], "v");
  });
  EXPECT_EQ(status, 0);
  // These names are permitted, not required: which of them appear depends on the engine, so the
  // test asks only that something was written and that each entry is in this set.
  const std::set<std::string> refused = {"CacheStorage", "cookies",     "hsts-storage.sqlite", "serviceworkers",
                                         "WebKitCache",  "databases",   "localstorage",        "mediakeys",
                                         "storage"};
  // Read after the scenario has ended, so files made during shutdown are included. GLib leaves out
  // `.` and `..`, which would otherwise fail the check.
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  ASSERT_NE(d, nullptr);
  std::vector<std::string> found;
  while (const char* name = g_dir_read_name(d)) found.emplace_back(name);
  g_dir_close(d);
  EXPECT_FALSE(found.empty());
  for (const auto& name : found) EXPECT_TRUE(refused.count(name)) << "the engine wrote \"" << name << "\" outside the refused names";
}

// A restart runs the exit steps, then starts the program again with the same arguments and ends
// with status 0. (The program is replaced here by a shell that leaves a mark.)
TEST(ShellWindow, ARestartStartsTheProgramAgainAfterTheExitSteps) {
  lunso::test_support::TempDir made("lunso-restart");
  const std::string& dir = made.path();
  std::string mark = dir + "/mark";
  auto exit_seen = std::make_shared<bool>(false);
  Builder b;
  b.window(test_window("main")).assets(memory_assets({{"/index.html", kWindowPage}}));
  b.on_run_event([exit_seen, mark](App&, RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Exit) return;
    *exit_seen = true;
    // The new program's only work is to make the mark, so finding it already at this point would
    // mean it started too early.
    EXPECT_FALSE(g_file_test(mark.c_str(), G_FILE_TEST_EXISTS)) << "the new program started before the exit steps";
  });
  std::thread driver;
  b.setup([&](App& app) -> std::expected<void, std::string> {
    // Both fields are replaced before the restart is asked for. With `sh -c`, the arguments after
    // the script become $0, $1 and $2, so `same` and `arguments` are written out and $2 is the
    // path of the mark.
    app.impl().executable = "/bin/sh";
    // The mark appears whole: the test reads it as soon as it is there.
    app.impl().arguments = {"sh", "-c", "echo \"$0 $1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"", "same", "arguments", mark};
    driver = std::thread([&app] { app.restart(); });
    return {};
  });
  auto app = b.build();
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ((*app)->run(), 0);
  driver.join();
  EXPECT_TRUE(*exit_seen);
  // run() does not wait for the new program to finish, so the mark may appear a little later.
  EXPECT_TRUE(eventually([&] { return g_file_test(mark.c_str(), G_FILE_TEST_EXISTS); }));
  std::ifstream in(mark);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both words in their order, with the newline from echo, show that the arguments were passed on
  // whole.
  EXPECT_EQ(text, "same arguments\n");
}
