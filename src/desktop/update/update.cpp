/*
 * Drives the self-update as a state machine kept in one shared record. A check, started by the
 * background thread or by a command, downloads a newer package and keeps it in the record; a later
 * restart request takes it out and hands it to an install thread. States change under
 * `state_mutex` and are announced as an event once that lock is released, while `busy` lets one
 * check work at a time. `init` has to run first, because the other entry points look the record
 * up.
 */
#include "desktop/update/update.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "config/semver.h"
#include "dispatch/dispatcher.h"

namespace lunso::update {

using base::Json;

namespace {

constexpr std::chrono::seconds kFirstWait{5};
constexpr std::chrono::seconds kDay{86'400};
constexpr std::chrono::seconds kHour{3'600};

UpdateState plain(std::string name) { return UpdateState{std::move(name), std::nullopt}; }
UpdateState with_version(std::string name, std::string version) { return UpdateState{std::move(name), std::move(version)}; }

// States that a check must leave alone, because a package is kept or being installed.
// "installFailed" is not one of them, so a later check may download again.
bool settled(const UpdateState& s) { return s.state == "installing" || s.state == "ready"; }

std::shared_ptr<Update> record(shell::AppHandle& app) { return app.state().get<Update>(); }

void emit_state(shell::AppHandle& app, const UpdateState& state) { app.emit(kStateEvent, state.to_json()); }

// Emits from its own copy after the lock is released: a listener that reads the state back would
// otherwise block on the mutex, which is not recursive.
void store(shell::AppHandle& app, Update& update, UpdateState state) {
  {
    std::lock_guard lock(update.state_mutex);
    update.state = state;
  }
  emit_state(app, state);
}

UpdateState read(Update& update) {
  std::lock_guard lock(update.state_mutex);
  return update.state;
}

std::string thread_error(const std::system_error& e) { return base::os_error_text(e.code().value()); }

// Runs detached, so the shared pointer keeps the record alive, while `app` is a plain reference
// and must outlive the thread. "ready" and "unavailable" end the loop; any other result, including
// the state of a check already running elsewhere, is tried again a day later.
void checker(shell::AppHandle& app, std::shared_ptr<Update> update) {
  base::set_thread_name("lunso-update");
  auto sleep = update->deps.sleep ? update->deps.sleep : [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  sleep(kFirstWait);
  for (;;) {
    // Taken before the check, so the day counts from its start. The hourly waits re-read the wall
    // clock: a check begun at 09:00 that takes ten minutes is followed by tests at 10:10, 11:10
    // and so on, and the next check starts at 09:10.
    const auto start = std::chrono::system_clock::now();
    UpdateState result = check(app);
    if (result.state == "ready" || result.state == "unavailable") return;
    while (!check_due(start, std::chrono::system_clock::now())) sleep(kHour);
  }
}

// Clears `busy` on every way out of a check that set it.
struct BusyGuard {
  std::atomic<bool>& busy;
  ~BusyGuard() { busy.store(false); }
};

} // namespace

Json UpdateState::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  if (version) out["version"] = *version;
  return out;
}

std::expected<void, std::string> init(shell::AppHandle& app, Deps deps) {
  auto update = std::make_shared<Update>(std::move(deps));
  // Registered before anything can fail or return early, so the commands find a record even in a
  // copy that cannot update itself.
  app.state().manage(update);
  auto installed = update->deps.installed ? update->deps.installed() : std::nullopt;
  // No path is still a success: no thread starts, and the state stays "idle" until a check sets
  // "unavailable".
  if (!installed) return {};
  if (update->deps.add_updater_plugin) {
    if (auto added = update->deps.add_updater_plugin(); !added) return added;
  }
  try {
    std::thread(checker, std::ref(app), update).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(thread_error(e));
  }
  return {};
}

void set(shell::AppHandle& app, UpdateState state) {
  if (auto update = record(app)) store(app, *update, std::move(state));
}

UpdateState current(shell::AppHandle& app) {
  auto update = record(app);
  return update ? read(*update) : UpdateState{};
}

UpdateState update_state(Update& update) { return read(update); }

// With `start` at 1,000 s the check is due from 87,400 s on, not at 87,399 s. While the clock is
// set back behind `start`, nothing is due.
bool check_due(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now) {
  return now >= start && now - start >= kDay;
}

// Installs nothing: it downloads the package and keeps it for `update_restart`. It does not take
// `busy` itself, so the caller must hold it, and the caller also stores the final state.
std::expected<std::optional<std::string>, std::string> check_and_install(shell::AppHandle& app, Update& update) {
  if (!update.deps.make_updater) return std::unexpected(std::string("the updater is not available"));
  UpdaterSettings settings;
  settings.timeout = kRequestTimeout;
  settings.endpoint = update.deps.site + std::string(kManifestPath);
  auto updater = update.deps.make_updater(settings);
  if (!updater) return std::unexpected(updater.error());
  auto offered = (*updater)->check();
  if (!offered) return std::unexpected(offered.error());
  // Two layers: the outer value tells failure from success, the inner one whether there is a newer
  // release.
  if (!*offered) return std::optional<std::string>();
  Release release = std::move(**offered);
  // The manifest is not signed: its version becomes a file name and an argument of the package
  // tool, so nothing but a plain version goes on.
  if (!config::parse_semver(release.version)) {
    return std::unexpected("invalid release version: " + base::excerpt(release.version));
  }
  store(app, update, with_version("downloading", release.version));
  auto file = (*updater)->download(release);
  if (!file) return std::unexpected(file.error());
  // Copied now, because the release is moved into the record below.
  std::string version = release.version;
  {
    std::lock_guard lock(update.package_mutex);
    // Kept before the caller stores "ready", so whoever sees that state also finds the package.
    update.package = Package{std::move(release), std::move(*file)};
  }
  return std::optional<std::string>(std::move(version));
}

UpdateState check(shell::AppHandle& app) {
  auto update = record(app);
  if (!update) return UpdateState{};
  UpdateState now = read(*update);
  if (settled(now)) return now;
  if (!update->deps.installed || !update->deps.installed()) {
    base::log::info("[update] this copy cannot be replaced here; not checking");
    store(app, *update, plain("unavailable"));
    return read(*update);
  }
  // `exchange` gives the previous value: true means another check is running, and the caller gets
  // its present state, such as "downloading", without waiting. The guard may be built only after
  // this test, or it would clear the other check's flag.
  if (update->busy.exchange(true)) return read(*update);
  BusyGuard guard{update->busy};
  // Another check may have finished between the first read and taking `busy`. Without this second
  // look, its "ready" would be overwritten and the package fetched again.
  now = read(*update);
  if (settled(now)) return now;
  store(app, *update, plain("checking"));

  UpdateState final_state;
  auto found = check_and_install(app, *update);
  if (!found) {
    base::log::warn("[update] check failed: " + found.error());
    final_state = plain("failed");
  } else if (!*found) {
    base::log::info("[update] up to date");
    final_state = plain("upToDate");
  } else {
    base::log::info("[update] " + **found + " downloaded, waiting for a restart");
    final_state = with_version("ready", **found);
  }
  // Stored while `busy` is still set, so the next check to get the flag sees this result.
  store(app, *update, final_state);
  return final_state;
}

// Does nothing unless the state is "ready". Of two quick calls, the first turns "ready" into
// "installing" and the second returns at the test.
void update_restart(shell::AppHandle& app, Update& update) {
  std::optional<Package> taken;
  UpdateState installing;
  {
    std::lock_guard state_lock(update.state_mutex);
    if (update.state.state != "ready") return;
    {
      std::lock_guard package_lock(update.package_mutex);
      // Swapping with the empty `taken` also empties the record's slot; moving from the optional
      // would leave it engaged with a moved-from package.
      taken.swap(update.package);
    }
    if (taken) {
      // Stored under the hold that found "ready", so that two calls cannot both install.
      update.state = with_version("installing", taken->release.version);
      installing = update.state;
    }
  }
  if (!taken) {
    // Nothing kept: only a restart. The state stays "ready" until the process ends.
    app.restart();
    return;
  }
  emit_state(app, installing);
  const std::string version = taken->release.version;
  base::log::info("[update] installing " + version + " and restarting");
  // The detached thread outlives this call, so it holds its own share of the record instead of the
  // `update` reference.
  auto shared = record(app);
  try {
    std::thread([&app, shared, package = std::move(*taken)]() mutable {
      base::set_thread_name("lunso-update-install");
      install(app, *shared, std::move(package));
    }).detach();
  } catch (const std::system_error& e) {
    base::log::warn("[update] could not start installing: " + thread_error(e));
    // The package has gone with the closure, but "installFailed" is not settled, so a later check
    // can download it again.
    store(app, update, plain("installFailed"));
  }
}

// Owns the package: unless it is put back into the record below, its file is closed on return.
void install(shell::AppHandle& app, Update& update, Package package) {
  const std::string version = package.release.version;
  std::expected<InstallOutcome, std::string> outcome =
      update.deps.install ? update.deps.install(app, package.release, package.file)
                          : std::unexpected(std::string("not installed from a .deb"));
  if (!outcome) {
    base::log::warn("[update] " + version + " was not installed: " + outcome.error());
    store(app, update, with_version("installFailed", version));
    return;
  }
  if (*outcome == InstallOutcome::PasswordNotGiven) {
    base::log::info("[update] the password was not given; " + version + " stays ready");
    {
      std::lock_guard lock(update.package_mutex);
      // Put back before "ready" is stored; in the other order, a restart request in between would
      // find no package and merely restart.
      update.package = std::move(package);
    }
    store(app, update, with_version("ready", version));
  }
  // Exiting: the state stays "installing" until the process ends.
}

void app_restart(shell::AppHandle& app) {
  base::log::info("[app] restarting on request");
  app.restart();
}

void register_commands(dispatch::Dispatcher& dispatcher) {
  using dispatch::Args;
  using shell::Reply;
  dispatcher.register_handler("update_state", [](Args& args) -> Reply {
    auto update = args.state<Update>("update");
    if (!update) return dispatch::reject(update.error());
    return Reply(update_state(**update).to_json());
  });
  // Replies once `check` returns, so a reply for a new release waits for the whole download.
  dispatcher.register_handler("update_check", [](Args& args) -> Reply {
    auto update = args.state<Update>("update");
    if (!update) return dispatch::reject(update.error());
    return Reply(check(args.app()).to_json());
  });
  // The reply is null whether or not an install began; its outcome shows in the state and its
  // event.
  dispatcher.register_handler("update_restart", [](Args& args) -> Reply {
    auto update = args.state<Update>("update");
    if (!update) return dispatch::reject(update.error());
    update_restart(args.app(), **update);
    return dispatch::null_reply();
  });
  dispatcher.register_handler("app_restart", [](Args& args) -> Reply {
    app_restart(args.app());
    return dispatch::null_reply();
  });
}

} // namespace lunso::update
