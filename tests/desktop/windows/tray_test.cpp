// The tray's logic against a fake shell: the icon model and its language, the menu and icon
// handlers, the close of "main" with its one-time notice on disk, and the quit flow.
#include "desktop/windows/tray.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

using namespace lunso;
using namespace lunso::tray;
using namespace std::chrono_literals;
using Kind = shell::WindowEvent::Kind;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Sets the four locale variables for one test and puts the old values back.
class LocaleEnv {
 public:
  // All the locale variables are cleared before the given ones are set, so a language set on the
  // machine cannot leak into a test. With no arguments the test runs without a locale at all.
  explicit LocaleEnv(Vars values = {}) {
    for (const char* name : language::kLocaleVariables) {
      const char* old = std::getenv(name);
      // The value is copied into a string before the variable is unset, because the pointer from
      // getenv may not survive a change to the environment.
      if (old) m_saved[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~LocaleEnv() {
    for (const char* name : language::kLocaleVariables) {
      auto it = m_saved.find(name);
      // No saved entry means the variable was unset before, so it is unset again rather than set
      // to an empty string.
      if (it == m_saved.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }

 private:
  std::map<std::string, std::string> m_saved;
};

// Writes each request, event and exit as a line of text, such as "show main" or "exit 0". The
// tests compare the whole list, so a wrong order or an extra call fails as much as a missing one.
// The mutex is there because the exit after the quit wait arrives on another thread while the test
// thread is blocked in wait_for_exit.
class FakeHost final : public Host {
 public:
  std::set<std::string> windows{"main"};
  // Requests listed here are refused, but still recorded.
  std::set<WindowRequest> failing;
  bool emit_ok = true;

  bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }

  Status request(std::string_view label, WindowRequest request) override {
    static const std::map<WindowRequest, std::string> names{{WindowRequest::Unminimize, "unminimize"},
                                                            {WindowRequest::Show, "show"},
                                                            {WindowRequest::Focus, "focus"},
                                                            {WindowRequest::Hide, "hide"}};
    // Recorded before the refusal is decided, so calls() shows what was attempted, not what
    // succeeded. A request without an entry in the map makes at() throw.
    record(names.at(request) + " " + std::string(label));
    if (failing.contains(request)) return std::unexpected(std::string("refused"));
    return {};
  }

  Status emit_to(std::string_view label, std::string_view event) override {
    record("emit " + std::string(label) + " " + std::string(event));
    if (!emit_ok) return std::unexpected(std::string("nobody there"));
    return {};
  }

  // The process goes on after this call; the exit is just noted. The entry is pushed here and not
  // through record(), which would lock the same non-recursive mutex a second time.
  void exit(int status) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("exit " + std::to_string(status));
    m_exited.notify_all();
  }

  std::vector<std::string> calls() {
    // Returns a copy made under the lock, so a comparison is not disturbed by a call recorded
    // meanwhile.
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
  }
  bool wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before the first sleep, so an exit that came earlier is found at
    // once. An exit with another status does not match, and the result is false once the limit has
    // passed.
    return m_exited.wait_for(lock, limit, [&] {
      return std::find(m_calls.begin(), m_calls.end(), "exit 0") != m_calls.end();
    });
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
  }
  std::mutex m_mutex;
  std::condition_variable m_exited;
  std::vector<std::string> m_calls;
};

// Collects the notices as title and body. The list has no lock: the tests read it on their own
// thread right after on_window_event returns.
struct Notices {
  std::vector<std::pair<std::string, std::string>> shown;
  bool fail = false;
  Notifier notifier() {
    // The function holds a pointer to this object, so a Notices must outlive the tray that was
    // given its notifier. The tests declare it before the tray for that reason.
    return [this](const std::string& title, const std::string& body) -> Status {
      // Stored before the failure is returned, so a refused notice counts as an attempt.
      shown.emplace_back(title, body);
      if (fail) return std::unexpected(std::string("no notification server"));
      return {};
    };
  }
};

struct TempDir : lunso::test_support::TempDir {
  TempDir() : lunso::test_support::TempDir("lunso-tray") {}
  std::filesystem::path path() const { return lunso::test_support::TempDir::path(); }
};

const std::string kOpenMain[] = {"unminimize main", "show main", "focus main"};
// The order in which "main" is brought back, in the vector form that calls() returns. It is built
// from the array above, which is initialised first because it is defined first.
const std::vector<std::string> kShowCalls(std::begin(kOpenMain), std::end(kOpenMain));

} // namespace

TEST(TrayModel, TheIconCarriesItsIdTooltipAndTwoItemsInTheStartupLanguage) {
  struct Case {
    const char* language;
    const char* open;
    const char* quit;
  };
  const Case cases[] = {
      {"de_DE.UTF-8", "Lunso öffnen", "Lunso beenden"},
      {"zh_CN.UTF-8", "打开 Lunso", "退出 Lunso"},
      {"en_GB.UTF-8", "Open Lunso", "Quit Lunso"},
      {"fr_FR.UTF-8", "Open Lunso", "Quit Lunso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Must come before the tray, which takes the language of its menu when it is constructed.
    // French has no texts of its own here and gets the English ones.
    LocaleEnv env(Vars{{"LANG", c.language}});
    Tray tray(std::make_shared<FakeHost>(), {});
    const IconModel& model = tray.model();
    EXPECT_EQ(model.id, "lunso");
    EXPECT_EQ(model.tooltip, "Lunso");
    EXPECT_FALSE(model.menu_on_left_click);
    EXPECT_EQ(model.menu, (std::vector<MenuItem>{{"open", c.open, true}, {"quit", c.quit, true}}));
  }
}

TEST(TrayModel, ThePictureIsTheDefaultIconOrNone) {
  auto icon = icon_from(config::default_window_icon());
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  // 32 x 32 pixels at 4 bytes each are 4096 bytes.
  EXPECT_EQ(icon->rgba.size(), 4096u);

  // Exactly enough bytes for 32 x 32, so each unusable case below fails for one reason: 4095 is
  // one byte short, a width of 0 leaves no picture, and 64 x 64 would need 16384. The spans point
  // into this vector, so it has to outlive them.
  std::vector<std::uint8_t> pixels(4096, 0x7f);
  struct Case {
    const char* what;
    config::Icon icon;
  };
  const Case unusable[] = {
      {"no icon", config::Icon{}},
      {"one byte short", config::Icon{32, 32, std::span<const std::uint8_t>(pixels.data(), 4095)}},
      {"zero width", config::Icon{0, 32, std::span<const std::uint8_t>(pixels)}},
      {"larger than its bytes", config::Icon{64, 64, std::span<const std::uint8_t>(pixels)}},
  };
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(icon_from(c.icon).has_value());
  }

  LocaleEnv env;
  // Settings are filled by position: the source of the data folder, the notifier, the icon, the
  // wait before quitting.
  Tray with(std::make_shared<FakeHost>(), Tray::Settings{{}, {}, icon, kQuitWait});
  EXPECT_TRUE(with.model().icon.has_value());
  Tray without(std::make_shared<FakeHost>(), {});
  EXPECT_FALSE(without.model().icon.has_value());
}

TEST(TrayHandlers, MenuItemsAndIconClicks) {
  struct MenuCase {
    const char* id;
    std::vector<std::string> calls;
  };
  const MenuCase menu[] = {
      {"open", kShowCalls},
      {"quit", {"emit main app-quit"}},
      {"Open", {}},
      {"", {}},
      {"close", {}},
  };
  for (const auto& c : menu) {
    SCOPED_TRACE(std::string("menu ") + c.id);
    auto host = std::make_shared<FakeHost>();
    // With a wait of one hour, no "exit 0" can slip in before "quit" is compared. The ids are
    // matched exactly, so "Open" with a capital does nothing.
    Tray tray(host, Tray::Settings{{}, {}, {}, 1h});
    tray.on_menu(c.id);
    EXPECT_EQ(host->calls(), c.calls);
  }

  struct IconCase {
    IconEvent event;
    std::vector<std::string> calls;
  };
  const IconCase icon[] = {
      {IconEvent::LeftClick, kShowCalls},
      {IconEvent::MiddleClick, {}},
      {IconEvent::RightClick, {}},
      {IconEvent::Scroll, {}},
  };
  for (const auto& c : icon) {
    SCOPED_TRACE(static_cast<int>(c.event));
    auto host = std::make_shared<FakeHost>();
    Tray tray(host, {});
    tray.on_icon(c.event);
    EXPECT_EQ(host->calls(), c.calls);
  }
}

TEST(TrayHandlers, ShowingGoesOnPastFailedRequestsAndNeedsMain) {
  FakeHost failing;
  // Two of the three requests are refused, yet the focus must still be tried, so the recorded list
  // is the full one.
  failing.failing = {WindowRequest::Unminimize, WindowRequest::Show};
  show(failing);
  EXPECT_EQ(failing.calls(), kShowCalls);

  FakeHost without_main;
  // Another window being open is no substitute: without "main" nothing is requested.
  without_main.windows = {"win-1"};
  show(without_main);
  EXPECT_TRUE(without_main.calls().empty());
}

TEST(TrayClose, OnlyAClosedMainIsHidden) {
  struct Case {
    const char* label;
    Kind kind;
    bool taken;
  };
  const Case cases[] = {
      {"main", Kind::CloseRequested, true},  {"main", Kind::Destroyed, false},
      {"main", Kind::Focused, false},        {"win-1", Kind::CloseRequested, false},
      {"web-1", Kind::CloseRequested, false}, {"Main", Kind::CloseRequested, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(static_cast<int>(c.kind)));
    TempDir dir;
    Notices notices;
    auto host = std::make_shared<FakeHost>();
    // The folder is handed over as a function that refers to dir, so dir must live as long as the
    // tray.
    Tray tray(host, Tray::Settings{[&] { return std::optional(dir.path()); }, notices.notifier(), {}, kQuitWait});
    shell::WindowEvent event(c.kind);
    tray.on_window_event(c.label, event);
    EXPECT_EQ(event.close_prevented(), c.taken);
    EXPECT_EQ(host->calls(), c.taken ? std::vector<std::string>{"hide main"} : std::vector<std::string>{});
    EXPECT_EQ(notices.shown.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(dir.path() / "tray-hint.done"), c.taken);
  }
}

TEST(TrayClose, TheNoticeIsShownOnceAlsoAcrossRestarts) {
  LocaleEnv env(Vars{{"LANG", "en_US.UTF-8"}});
  TempDir dir;
  Notices notices;
  Tray::Settings settings{[&] { return std::optional(dir.path()); }, notices.notifier(), {}, kQuitWait};
  auto host = std::make_shared<FakeHost>();
  {
    // This tray is gone at the end of the block. The next one shares no memory of the notice with
    // it, so the marker file alone can keep it quiet. Three closes here and one after it make four
    // hides but one notice.
    Tray first(host, settings);
    for (int i = 0; i < 3; ++i) {
      shell::WindowEvent close(Kind::CloseRequested);
      first.on_window_event("main", close);
      EXPECT_TRUE(close.close_prevented());
    }
  }
  Tray after_restart(host, settings);
  shell::WindowEvent close(Kind::CloseRequested);
  after_restart.on_window_event("main", close);

  ASSERT_EQ(notices.shown.size(), 1u);
  EXPECT_EQ(notices.shown[0].first, "Lunso");
  EXPECT_EQ(notices.shown[0].second, "Lunso is still running in the tray. To quit, open its icon's menu.");
  EXPECT_EQ(host->calls(), std::vector<std::string>(4, "hide main"));
  auto marker = dir.path() / "tray-hint.done";
  ASSERT_TRUE(std::filesystem::is_regular_file(marker));
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
}

TEST(TrayClose, TheMenuKeepsTheStartupLanguageWhileTheNoticeFollowsTheEnvironment) {
  TempDir dir;
  Notices notices;
  // Held by pointer so that it can end while the tray lives on. The tray is built under German and
  // closed under Chinese, which separates the text fixed at construction from the text looked up
  // at the close.
  auto env = std::make_unique<LocaleEnv>(Vars{{"LANGUAGE", "de"}});
  Tray tray(std::make_shared<FakeHost>(),
            Tray::Settings{[&] { return std::optional(dir.path()); }, notices.notifier(), {}, kQuitWait});
  env.reset();
  LocaleEnv later(Vars{{"LANGUAGE", "zh_TW"}});
  shell::WindowEvent close(Kind::CloseRequested);
  tray.on_window_event("main", close);
  EXPECT_EQ(tray.model().menu[0].text, "Lunso öffnen");
  ASSERT_EQ(notices.shown.size(), 1u);
  EXPECT_EQ(notices.shown[0].second, "Lunso 仍在托盘里运行。要退出，请打开托盘图标的菜单。");
}

// Every failure around the notice leaves "main" hidden; what is written decides the next close.
TEST(TrayClose, FailuresAroundTheNotice) {
  LocaleEnv env(Vars{{"LANGUAGE", "de"}});
  const std::string german = "Lunso läuft im Infobereich weiter. Zum Beenden das Menü seines Symbols öffnen.";
  struct Case {
    const char* what;
    bool no_folder;      // the data folder cannot be resolved
    bool missing;        // it is resolved but does not exist
    bool notify_fails;
    bool hide_fails;
    bool dangling_link;  // a link to a missing file lies at the marker's name
    // 2 means no marker was left, so the second close showed the notice again; 1 means the marker
    // held it back; 0 means it was not shown at all.
    std::size_t notices_after_two_closes;
    bool marker_after;
  };
  const Case cases[] = {
      {"no data folder", true, false, false, false, false, 0, false},
      {"folder missing: not created, notice every time", false, true, false, false, false, 2, false},
      {"notice refused: still marked", false, false, true, false, false, 1, true},
      {"hide refused: notice anyway", false, false, false, true, false, 1, true},
      {"planted link: not followed", false, false, false, false, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::path folder = c.missing ? dir.path() / "io.lunso.desk" : dir.path();
    std::filesystem::path target = dir.path() / "elsewhere";
    // exists() follows links and reports this one as missing, although its name is taken. A write
    // through it would create the target, which the check on "elsewhere" below would catch.
    if (c.dangling_link) std::filesystem::create_symlink(target, folder / "tray-hint.done");
    Notices notices;
    notices.fail = c.notify_fails;
    auto host = std::make_shared<FakeHost>();
    if (c.hide_fails) host->failing = {WindowRequest::Hide};
    DataDir data_dir = [&]() -> std::optional<std::filesystem::path> {
      if (c.no_folder) return std::nullopt;
      return folder;
    };
    Tray tray(host, Tray::Settings{data_dir, notices.notifier(), {}, kQuitWait});
    for (int i = 0; i < 2; ++i) {
      shell::WindowEvent close(Kind::CloseRequested);
      tray.on_window_event("main", close);
      EXPECT_TRUE(close.close_prevented());
    }
    // Both closes try to hide the window in every case, even where the first hide was refused.
    EXPECT_EQ(host->calls(), std::vector<std::string>(2, "hide main"));
    EXPECT_EQ(notices.shown.size(), c.notices_after_two_closes);
    for (const auto& [title, body] : notices.shown) EXPECT_EQ(body, german);
    EXPECT_EQ(std::filesystem::is_regular_file(folder / "tray-hint.done"), c.marker_after);
    EXPECT_FALSE(std::filesystem::exists(target));
    if (c.missing) {
      EXPECT_FALSE(std::filesystem::exists(folder));
    }
  }
}

// An empty notifier must not be called. The marker it leaves counts like any other, so a later
// start that has a notifier stays quiet too.
TEST(TrayClose, WithoutANotifierTheMarkerIsStillWritten) {
  TempDir dir;
  auto host = std::make_shared<FakeHost>();
  Tray tray(host, Tray::Settings{[&] { return std::optional(dir.path()); }, {}, {}, kQuitWait});
  shell::WindowEvent close(Kind::CloseRequested);
  tray.on_window_event("main", close);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tray-hint.done"));
}

TEST(TrayQuit, TheQuitItemWaitsForTheInterfaceThenExits) {
  auto host = std::make_shared<FakeHost>();
  Tray tray(host, Tray::Settings{{}, {}, {}, 300ms});
  // Taken before the click, so the measured time covers the whole wait. The 10 s below are just an
  // upper limit for a slow machine.
  auto start = std::chrono::steady_clock::now();
  tray.on_menu("quit");
  EXPECT_EQ(host->calls(), std::vector<std::string>{"emit main app-quit"}) << "no exit before the wait";
  ASSERT_TRUE(host->wait_for_exit(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"emit main app-quit", "exit 0"}));
}

TEST(TrayQuit, AnEventThatCannotBeSentEndsTheProcessAtOnce) {
  auto host = std::make_shared<FakeHost>();
  host->emit_ok = false;
  // The wait is one hour and the test does not wait for the exit, so "exit 0" must already be
  // recorded when on_menu returns.
  Tray tray(host, Tray::Settings{{}, {}, {}, 1h});
  tray.on_menu("quit");
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"emit main app-quit", "exit 0"}));
}
