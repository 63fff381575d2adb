#pragma once
// Self-update: the one update state of the process, its event, the background checker, the
// check that finds, downloads and keeps a verified package, and the install and restart.
// The Debian-package finding, the updater and the installer are handed in, so that this
// module needs neither the system nor the network in its tests.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/json.h"
#include "shell/app_handle.h"

namespace lunso::dispatch {
class Dispatcher;
}

namespace lunso::update {

inline constexpr std::string_view kStateEvent = "update-state";
// Joined to the site address: the one manifest the check reads.
inline constexpr std::string_view kManifestPath = "/updates/linux/latest.json";
inline constexpr std::chrono::seconds kRequestTimeout{600};

struct UpdateState {
  // "idle", "checking", "upToDate", "downloading", "ready", "failed", "unavailable",
  // "installing" or "installFailed".
  std::string state = "idle";
  std::optional<std::string> version;

  base::Json to_json() const;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// A release the update server offers, as the updater read it from the manifest.
struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // The newer release on offer, or nothing when there is none.
  virtual std::expected<std::optional<Release>, std::string> check() = 0;
  // The release's package in an unnamed temporary file, only once its signature has been
  // verified.
  virtual std::expected<base::Fd, std::string> download(const Release& release) = 0;
};

struct UpdaterSettings {
  std::chrono::seconds timeout = kRequestTimeout;
  std::string endpoint;
};
using MakeUpdater = std::function<std::expected<std::unique_ptr<Updater>, std::string>(const UpdaterSettings&)>;

enum class InstallOutcome {
  Exiting,           // installed; the restart script was started and the application told to exit
  PasswordNotGiven,  // the user dismissed the privilege prompt
};
using Install = std::function<std::expected<InstallOutcome, std::string>(shell::AppHandle&, const Release&,
                                                                          const base::Fd& package)>;

struct Deps {
  // The Debian-package finding: the executable's path, or nothing for a copy that cannot
  // replace itself. Asked at start-up and by every check.
  std::function<std::optional<std::string>()> installed;
  // Adds the updater plug-in to the application.
  std::function<std::expected<void, std::string>()> add_updater_plugin;
  MakeUpdater make_updater;
  // The maker's site address, scheme and host.
  std::string site;
  Install install;
  // The checker's wait; tests shorten it.
  std::function<void(std::chrono::seconds)> sleep;
};

// A verified package waiting for its install: the release and the unnamed temporary file that
// holds the package, which goes when the record is dropped.
struct Package {
  Release release;
  base::Fd file;
};

// The shared record, one per process.
struct Update {
  explicit Update(Deps d) : deps(std::move(d)) {}

  std::mutex state_mutex;  // taken before package_mutex when both are held
  UpdateState state;
  std::atomic<bool> busy{false};
  std::mutex package_mutex;
  std::optional<Package> package;
  const Deps deps;
};

// Registers `Update`, and for a copy installed from the Debian package adds the updater
// plug-in and starts the checker thread "lunso-update".
std::expected<void, std::string> init(shell::AppHandle& app, Deps deps);

void set(shell::AppHandle& app, UpdateState state);
UpdateState current(shell::AppHandle& app);
UpdateState update_state(Update& update);

// One check; never fails: its errors end in "failed".
UpdateState check(shell::AppHandle& app);
// The inner step: nothing (no newer release), the version now kept, or an error.
std::expected<std::optional<std::string>, std::string> check_and_install(shell::AppHandle& app, Update& update);

// Whether the checker's next cycle is due: a whole day since `start` by the wall clock.
bool check_due(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now);

// "update_restart": installs the kept package and restarts, or only restarts.
void update_restart(shell::AppHandle& app, Update& update);
// The install thread's work: turns the installer's result into the state.
void install(shell::AppHandle& app, Update& update, Package package);
// "app_restart".
void app_restart(shell::AppHandle& app);

// "update_state", "update_check", "update_restart" and "app_restart".
void register_commands(dispatch::Dispatcher& dispatcher);

} // namespace lunso::update
