// The update state, the check, the checker thread and "update_restart", with a fake updater
// and installer in place of the network and the package manager.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/update/update.h"
#include "dispatch/headless_app.h"
#include "support/temp_file.h"
#include "support/wait.h"

namespace lunso::update {
namespace {

using base::Json;
using namespace std::chrono_literals;

TEST(UpdateState, JsonFormWritesVersionOnlyWhenPresent) {
  struct Case {
    UpdateState state;
    const char* json;
  } cases[] = {
      {{"idle", std::nullopt}, R"({"state":"idle"})"},
      {{"ready", "2.4.1"}, R"({"state":"ready","version":"2.4.1"})"},
      {{"installFailed", std::nullopt}, R"({"state":"installFailed"})"},
      {{"installing", "1.0.0-rc.1+b.7"}, R"({"state":"installing","version":"1.0.0-rc.1+b.7"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.to_json().dump(), c.json);
}

TEST(Checker, NextCycleIsDueAfterAWholeDayByTheWallClock) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // 86'400 seconds is one day, and the limit itself counts as due. After the clock is set back the
  // difference is negative and nothing is due, even at -90'000, where a comparison by distance
  // alone would say yes.
  struct Case {
    std::chrono::seconds later;
    bool due;
  } cases[] = {{0s, false}, {86'399s, false}, {86'400s, true}, {200'000s, true}, {-10s, false}, {-90'000s, false}};
  for (const auto& c : cases) EXPECT_EQ(check_due(t, t + c.later), c.due) << c.later.count();
}

// The updater's answers, shared with the test.
struct Script {
  // The fake updater and installer hold this while they use the fields below, since they may run
  // on the checker's or the install's thread. Tests go without it only where no such thread is at
  // work.
  std::mutex mutex;
  std::condition_variable cv;
  // Two levels: an error is a failed request, a success holding no release means nothing newer is
  // on offer. The default is the second.
  std::expected<std::optional<Release>, std::string> offer = std::optional<Release>();
  std::expected<std::string, std::string> package = std::string("deb bytes");
  int built = 0;
  int checks = 0;
  int downloads = 0;
  std::string endpoint;
  std::chrono::seconds timeout{};
  bool hold_check = false;  // the check waits until released
  // The installer's calls and answer.
  std::vector<std::string> installs;
  std::expected<InstallOutcome, std::string> install_result = InstallOutcome::Exiting;
  bool hold_install = false;  // the install waits until released
};

class FakeUpdater : public Updater {
 public:
  explicit FakeUpdater(std::shared_ptr<Script> s) : m_s(std::move(s)) {}
  std::expected<std::optional<Release>, std::string> check() override {
    std::unique_lock lock(m_s->mutex);
    // The count goes up and is announced before the wait, so a test that sees checks == 1 knows
    // the request is under way and still held. The wait gives up the mutex, which lets the test
    // take it meanwhile.
    ++m_s->checks;
    m_s->cv.notify_all();
    m_s->cv.wait(lock, [&] { return !m_s->hold_check; });
    return m_s->offer;
  }
  std::expected<base::Fd, std::string> download(const Release&) override {
    std::lock_guard lock(m_s->mutex);
    ++m_s->downloads;
    if (!m_s->package) return std::unexpected(m_s->package.error());
    return test_support::file_holding(*m_s->package);
  }

 private:
  std::shared_ptr<Script> m_s;
};

Release release(std::string version) { return Release{std::move(version), "notes", "2026-01-01", "https://x/p.deb", "sig"}; }

struct Fixture {
  // The log is built from harness.app(), so harness has to stay declared first. A test registers
  // the record through init() or install_record(), runs commands with call() and collects what was
  // announced with events().
  dispatch::Harness harness{[](dispatch::Dispatcher& d) { register_commands(d); }};
  dispatch::EventLog log{harness.app()};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  int plugins_added = 0;

  Deps deps(bool installed) {
    Deps d;
    d.installed = [installed]() -> std::optional<std::string> {
      if (!installed) return std::nullopt;
      return "/usr/bin/lunso";
    };
    d.add_updater_plugin = [this]() -> std::expected<void, std::string> {
      ++plugins_added;
      return {};
    };
    d.make_updater = [s = script](const UpdaterSettings& settings) -> std::expected<std::unique_ptr<Updater>, std::string> {
      std::lock_guard lock(s->mutex);
      ++s->built;
      s->endpoint = settings.endpoint;
      s->timeout = settings.timeout;
      return std::make_unique<FakeUpdater>(s);
    };
    d.site = "https://site.test";
    // Notes version and package content as one text, such as "0.2.0:pkg", before it announces the
    // call, so a waiting test finds the entry complete. Then it stays here until the hold is
    // lifted, which keeps the state at "installing".
    d.install = [s = script](shell::AppHandle&, const Release& r, const base::Fd& package) {
      std::unique_lock lock(s->mutex);
      s->installs.push_back(r.version + ":" + test_support::content_of(package));
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->hold_install; });
      return s->install_result;
    };
    // The checker thread is started only where a test waits for it.
    d.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::hours(1)); };
    return d;
  }

  // A held install is let go, even when the test stopped early.
  ~Fixture() { release_install(); }
  void release_install() {
    // The flag must change under the mutex. Otherwise the change could fall between the waiter's
    // look at the flag and its going to sleep, and the wake-up would be lost.
    std::lock_guard lock(script->mutex);
    script->hold_install = false;
    script->cv.notify_all();
  }
  std::vector<std::string> installs() {
    std::lock_guard lock(script->mutex);
    return script->installs;
  }

  dispatch::HeadlessApp& app() { return harness.app(); }
  // Each result kept by a test adds one to the use count. Tests that wait for a count of 2 mean
  // the app's reference and their own, so they must keep just one.
  std::shared_ptr<Update> record() { return app().state().get<Update>(); }

  // Empties the log as it reads, so each call returns only what was announced since the last one.
  // Along the way it checks that every event is an "update-state" without a target.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : log.events()) {
      EXPECT_EQ(e.name, "update-state");
      EXPECT_FALSE(e.target.has_value());
      out.push_back(e.payload.dump());
    }
    log.clear();
    return out;
  }
  Json call(std::string_view name) {
    auto reply = harness.call(name);
    auto* json = std::get_if<Json>(&reply);
    // EXPECT, not ASSERT, since ASSERT needs a function that returns void. A rejected command is
    // marked as a failure and the test goes on with an empty Json.
    EXPECT_TRUE(json) << dispatch::rejection_of(reply).value_or("");
    return json ? *json : Json();
  }
  // Registers the record without starting the checker thread, as an installed copy.
  void install_record(bool installed) {
    app().state().manage(std::make_shared<Update>(deps(installed)));
  }
};

TEST(UpdateCommands, CopyNotFromThePackageIsIdleThenUnavailableOnEveryCheck) {
  Fixture f;
  int slept = 0;
  Deps d = f.deps(false);
  d.sleep = [&](std::chrono::seconds) { ++slept; };
  // The record is registered even for this copy, so the commands work, but no plugin is added and
  // no checker starts its waits, as the zero counts below show.
  ASSERT_TRUE(init(f.app(), std::move(d)));
  EXPECT_EQ(f.call("update_state").dump(), R"({"state":"idle"})");
  EXPECT_TRUE(f.events().empty());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.call("update_check").dump(), R"({"state":"unavailable"})");
    EXPECT_EQ(f.events(), std::vector<std::string>{R"({"state":"unavailable"})"});
  }
  EXPECT_EQ(f.plugins_added, 0);
  EXPECT_EQ(f.script->built, 0);
  EXPECT_EQ(slept, 0);
  EXPECT_EQ(f.call("update_restart"), Json(nullptr));
  EXPECT_EQ(f.app().restarts(), 0);
}

TEST(UpdateCheck, MovesThroughTheStatesTheServerAnswerLeadsTo) {
  struct Case {
    const char* name;
    std::expected<std::optional<Release>, std::string> offer;
    std::expected<std::string, std::string> package;
    std::vector<std::string> events;
    bool kept;
  } cases[] = {
      {"no newer release", std::optional<Release>(), "x", {R"({"state":"checking"})", R"({"state":"upToDate"})"}, false},
      {"newer release",
       std::optional<Release>(release("0.2.0")),
       "deb bytes",
       {R"({"state":"checking"})", R"({"state":"downloading","version":"0.2.0"})", R"({"state":"ready","version":"0.2.0"})"},
       true},
      {"bad signature",
       std::optional<Release>(release("0.2.0")),
       std::unexpected(std::string("signature mismatch")),
       {R"({"state":"checking"})", R"({"state":"downloading","version":"0.2.0"})", R"({"state":"failed"})"},
       false},
      {"request failed", std::unexpected(std::string("timeout")), "x", {R"({"state":"checking"})", R"({"state":"failed"})"}, false},
      {"path in version", std::optional<Release>(release("1.0.0/../../x")), "x",
       {R"({"state":"checking"})", R"({"state":"failed"})"}, false},
      {"option as version", std::optional<Release>(release("-o")), "x", {R"({"state":"checking"})", R"({"state":"failed"})"},
       false},
  };
  // The two cases with a bad version go from "checking" to "failed" without "downloading", so the
  // version is checked before the package is fetched. A failed download comes after "downloading"
  // has been announced and leaves no package behind.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.install_record(true);
    f.script->offer = c.offer;
    f.script->package = c.package;
    // Whoever sees "ready" finds the package.
    f.app().add_event_sink([&](const dispatch::EventView& e) {
      // If the package were stored after the event, a quick update_restart could find "ready"
      // without one, and that only restarts the app.
      if (e.payload["state"] == "ready") {
        EXPECT_TRUE(f.record()->package.has_value());
      }
    });
    Json answer = f.call("update_check");
    auto seen = f.events();
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(answer.dump(), seen.back());
    EXPECT_EQ(f.record()->package.has_value(), c.kept);
    EXPECT_FALSE(f.record()->busy.load());
    EXPECT_EQ(f.script->endpoint, "https://site.test/updates/linux/latest.json");
    EXPECT_EQ(f.script->timeout, 600s);
    if (c.kept) {
      EXPECT_EQ(test_support::content_of(f.record()->package->file), "deb bytes");
    }
  }
}

// The offered version becomes a file name and goes into the log: one the length of a megabyte is
// refused before anything is fetched, and its error quotes only its start.
TEST(UpdateCheck, AnOversizedVersionIsRefusedAndQuotedShort) {
  Fixture f;
  f.install_record(true);
  f.script->offer = std::optional<Release>(release("1.0.0-" + std::string(1 << 20, 'a')));
  // Called directly because the command reports no more than "failed"; the error text shows only
  // here.
  auto found = check_and_install(f.app(), *f.record());
  ASSERT_FALSE(found);
  // The quote is cut to 64 characters: the 6 of "1.0.0-" and 58 of the a's, then an ellipsis.
  EXPECT_EQ(found.error(), "invalid release version: 1.0.0-" + std::string(58, 'a') + "\u2026");
  EXPECT_EQ(f.script->downloads, 0);
}

TEST(UpdateCheck, ReadyAndInstallingAreAnsweredWithoutARequest) {
  for (const char* state : {"ready", "installing"}) {
    Fixture f;
    f.install_record(true);
    f.record()->state = UpdateState{state, "0.2.0"};
    EXPECT_EQ(f.call("update_check"), (UpdateState{state, "0.2.0"}.to_json()));
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(f.script->built, 0);
  }
}

TEST(UpdateCheck, EarlierEndsCheckAgainAndDownloadAgain) {
  // A check starts over from each of these states, unlike "ready" and "installing". That is also
  // the way back after a failed install, which drops its package.
  for (const char* state : {"installFailed", "failed", "upToDate", "idle"}) {
    Fixture f;
    f.install_record(true);
    f.record()->state = UpdateState{state, std::nullopt};
    f.script->offer = std::optional<Release>(release("0.2.0"));
    EXPECT_EQ(f.call("update_check").dump(), R"({"state":"ready","version":"0.2.0"})");
    EXPECT_EQ(f.script->downloads, 1);
  }
}

TEST(UpdateCheck, SecondCheckWhileOneRunsAnswersItsStateAndFetchesNothing) {
  Fixture f;
  f.install_record(true);
  f.script->hold_check = true;
  std::thread first([&] { check(f.app()); });
  {
    std::unique_lock lock(f.script->mutex);
    f.script->cv.wait(lock, [&] { return f.script->checks == 1; });
  }
  // Returns at once with the first check's state. A second request would block here, since
  // hold_check is still set.
  EXPECT_EQ(check(f.app()).to_json().dump(), R"({"state":"checking"})");
  {
    std::lock_guard lock(f.script->mutex);
    EXPECT_EQ(f.script->built, 1);
    f.script->hold_check = false;
    f.script->cv.notify_all();
  }
  // Joined before the events are read, so the list is final; one pair shows that the second call
  // announced nothing.
  first.join();
  EXPECT_EQ(f.events(), (std::vector<std::string>{R"({"state":"checking"})", R"({"state":"upToDate"})"}));
  EXPECT_FALSE(f.record()->busy.load());
}

TEST(UpdateInit, InstalledCopyAddsThePluginAndChecksAfterFiveSecondsUntilReady) {
  Fixture f;
  f.script->offer = std::optional<Release>(release("0.3.0"));
  std::mutex m;
  std::vector<std::chrono::seconds> sleeps;
  Deps d = f.deps(true);
  // Returns at once and notes the time asked for, so the test sees the five seconds without
  // waiting for them.
  d.sleep = [&](std::chrono::seconds s) {
    std::lock_guard lock(m);
    sleeps.push_back(s);
  };
  ASSERT_TRUE(init(f.app(), std::move(d)));
  EXPECT_EQ(f.plugins_added, 1);
  auto update = f.record();
  // The thread holds its own reference until it ends, which it does after "ready".
  for (int i = 0; i < 1000 && (update.use_count() > 2 || update_state(*update).state != "ready"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // A count of 2 means the thread has let go, so the single sleep below is the whole list: one
  // wait, one check, "ready", and no daily cycle after it.
  ASSERT_EQ(update.use_count(), 2);
  std::lock_guard lock(m);
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>{5s});
  EXPECT_EQ(f.script->built, 1);
}

TEST(UpdateInit, PluginErrorStopsTheStart) {
  Fixture f;
  Deps d = f.deps(true);
  d.add_updater_plugin = [] { return std::expected<void, std::string>(std::unexpected("bad key")); };
  EXPECT_EQ(init(f.app(), std::move(d)).error(), "bad key");
  // The record is registered although the start failed.
  EXPECT_TRUE(f.record());
}

TEST(UpdateRestart, DoesNothingOutsideReady) {
  for (const char* state : {"idle", "checking", "downloading", "upToDate", "failed", "unavailable", "installing",
                            "installFailed"}) {
    Fixture f;
    f.install_record(true);
    f.record()->state = UpdateState{state, std::nullopt};
    // A package is put there on purpose, so that only the state can be what holds the install
    // back.
    f.record()->package = Package{release("0.2.0"), test_support::file_holding("x")};
    EXPECT_EQ(f.call("update_restart"), Json(nullptr));
    EXPECT_TRUE(f.events().empty());
    EXPECT_EQ(f.app().restarts(), 0);
    EXPECT_TRUE(f.installs().empty());
    EXPECT_TRUE(f.record()->package.has_value());
  }
}

TEST(UpdateRestart, ReadyWithoutPackageOnlyRestarts) {
  Fixture f;
  f.install_record(true);
  f.record()->state = UpdateState{"ready", "0.2.0"};
  EXPECT_EQ(f.call("update_restart"), Json(nullptr));
  EXPECT_EQ(f.app().restarts(), 1);
  EXPECT_EQ(update_state(*f.record()), (UpdateState{"ready", "0.2.0"}));
  EXPECT_TRUE(f.events().empty());
}

TEST(UpdateRestart, InstallOutcomesBecomeStates) {
  struct Case {
    const char* name;
    std::expected<InstallOutcome, std::string> result;
    std::vector<std::string> events;
    // Whether the package stays in the record: when no password was given, the state returns to
    // "ready" and the package is there for another try, while success and failure both use it up.
    bool kept;
  } cases[] = {
      {"installed", InstallOutcome::Exiting, {R"({"state":"installing","version":"0.2.0"})"}, false},
      {"password not given",
       InstallOutcome::PasswordNotGiven,
       {R"({"state":"installing","version":"0.2.0"})", R"({"state":"ready","version":"0.2.0"})"},
       true},
      {"failed",
       std::unexpected(std::string("apt-get exited with 100")),
       {R"({"state":"installing","version":"0.2.0"})", R"({"state":"installFailed","version":"0.2.0"})"},
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.install_record(true);
    f.script->install_result = c.result;
    f.script->hold_install = true;
    f.record()->state = UpdateState{"ready", "0.2.0"};
    f.record()->package = Package{release("0.2.0"), test_support::file_holding("pkg")};
    // Answers while the install is still held, so the install can't be running inside the command.
    EXPECT_EQ(f.call("update_restart"), Json(nullptr));
    {
      std::unique_lock lock(f.script->mutex);
      // A time limit instead of an endless wait; if it runs out, the fixture's destructor still
      // lets a held install go.
      ASSERT_TRUE(f.script->cv.wait_for(lock, 10s, [&] { return !f.script->installs.empty(); }));
    }
    // A second call while the install runs finds "installing" and starts nothing more.
    EXPECT_EQ(f.call("update_restart"), Json(nullptr));
    EXPECT_EQ(update_state(*f.record()), (UpdateState{"installing", "0.2.0"}));
    f.release_install();
    ASSERT_TRUE(f.app().run_until([&] { return f.log.events().size() >= c.events.size(); }, 10s));
    // The install's thread holds its own reference until it has done all it does.
    auto update = f.record();
    ASSERT_TRUE(test_support::wait_until([&] { return update.use_count() == 2; }, 10s));
    // Runs whatever is still queued, so that an event too many would show in the exact comparison.
    f.app().run_pending();
    EXPECT_EQ(f.events(), c.events);
    // One entry, though update_restart was called twice.
    EXPECT_EQ(f.installs(), std::vector<std::string>{"0.2.0:pkg"});
    std::lock_guard lock(f.record()->package_mutex);
    EXPECT_EQ(f.record()->package.has_value(), c.kept);
  }
}

TEST(AppRestart, RestartsTheApplication) {
  Fixture f;
  f.install_record(false);
  // Works for a copy not from the package too, where update_restart does nothing.
  EXPECT_EQ(f.call("app_restart"), Json(nullptr));
  EXPECT_EQ(f.app().restarts(), 1);
}

} // namespace
} // namespace lunso::update
