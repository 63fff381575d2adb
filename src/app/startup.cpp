/*
 * Decides how the process runs and prepares the configuration before the shell exists.
 * `choose_mode` and `apply_dmabuf_rule` work on the raw arguments and the environment.
 * `build_context_on_thread` runs a build function, such as `build_start_context`, on a thread of
 * its own and blocks until it ends, so callers see an ordinary call with a result or a failure.
 */
#include "app/startup.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace lunso::app {

// Arguments count by position: "--mcp", "/tmp/e", "--panel" gives that endpoint and an empty panel
// label, while without "--panel" there is no label at all.
Mode choose_mode(std::span<const std::string> args) {
  if (args.size() < 2 || args[1] != "--mcp") return ApplicationMode{};
  BridgeMode bridge;
  if (args.size() >= 3) bridge.endpoint = args[2];
  if (args.size() >= 4 && args[3] == "--panel") bridge.panel = args.size() >= 5 ? args[4] : std::string();
  return bridge;
}

bool apply_dmabuf_rule(const char* probe) {
  struct stat st {};
  if (::stat(probe, &st) != 0) return false;
  // Needed for the answer too: `setenv` without overwriting also returns 0 when the variable
  // already exists.
  if (std::getenv(kDmabufVariable) != nullptr) return false;
  return ::setenv(kDmabufVariable, "1", 0) == 0;
}

std::expected<StartContext, std::string> build_start_context() {
  try {
    auto context = config::build_app_context(config::embedded_asset_store());
    if (!context) return std::unexpected(context.error());
    auto tables = acl::build_access_tables();
    if (!tables) return std::unexpected(tables.error());
    return StartContext{std::move(*context), std::move(*tables)};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// Lives on the waiting caller's stack. The thread writes `result` and the caller reads it only
// after the join, so no lock is needed.
struct ThreadJob {
  const std::function<std::expected<StartContext, std::string>()>* build;
  std::optional<StartContext> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), "lunso-config");
  // An exception leaving the thread's function would end the whole process.
  try {
    if (auto built = (*job->build)()) job->result = std::move(*built);
  } catch (...) {
    // A build that throws ends like one that fails: no context.
  }
  return nullptr;
}

} // namespace

std::expected<StartContext, ContextFailure> build_context_on_thread(
    const std::function<std::expected<StartContext, std::string>()>& build, std::size_t stack) {
  ThreadJob job{&build, std::nullopt};
  auto thread_failure = [](int error) {
    return std::unexpected(
        ContextFailure{ContextFailure::Kind::Thread, std::string("unable to create thread with 8MiB stack: ") +
                                                         std::strerror(error) + " (os error " +
                                                         std::to_string(error) + ")"});
  };
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return thread_failure(e);
  // Both steps report through `e`, so the attributes are destroyed on success and failure alike.
  // These calls return the error number instead of setting `errno`.
  int e = pthread_attr_setstacksize(&attr, stack);
  pthread_t thread{};
  if (e == 0) e = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (e != 0) return thread_failure(e);
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(ContextFailure{ContextFailure::Kind::Build, std::string(kContextFailedLine)});
  return std::move(*job.result);
}

} // namespace lunso::app
