#pragma once
// The pieces of start-up that need no display: choosing the mode from the raw arguments, the
// rendering workaround applied to the process environment, and running the configuration
// build on a thread with a large stack.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "acl/tables.h"
#include "config/app_context.h"

namespace lunso::app {

// "--mcp" as argument 1: the stdio bridge, with its endpoint file and its panel label.
struct BridgeMode {
  std::optional<std::string> endpoint;
  std::optional<std::string> panel;
  friend bool operator==(const BridgeMode&, const BridgeMode&) = default;
};
struct ApplicationMode {
  friend bool operator==(const ApplicationMode&, const ApplicationMode&) = default;
};
using Mode = std::variant<ApplicationMode, BridgeMode>;

// The mode of a process started with `args` (argument 0 first, bytes as the system passed them).
Mode choose_mode(std::span<const std::string> args);

inline constexpr const char* kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr const char* kNvidiaProbe = "/proc/driver/nvidia";

// With the NVIDIA driver loaded (`probe` exists) and the variable not set at all, sets it to
// "1": the engine's DMA-BUF renderer fails there. A set variable, even an empty one, is kept.
// Call it before any other thread exists. Answers whether it set the variable.
bool apply_dmabuf_rule(const char* probe = kNvidiaProbe);

// The application context and the access tables, built together before the shell.
struct StartContext {
  config::AppContext context;
  acl::AccessTables tables;
};

// Builds the context from the embedded configuration; throws nothing.
std::expected<StartContext, std::string> build_start_context();

inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextFailure {
  enum class Kind { Thread, Build };
  Kind kind = Kind::Build;
  std::string text;  // the whole report line
};

// Runs `build` on the thread "lunso-config" with a stack of `stack` bytes and waits for it.
// Fails when the thread cannot be made (Thread, "unable to create thread with 8MiB stack: " and
// the system's error) or when the build fails or throws there (Build, one fixed line).
std::expected<StartContext, ContextFailure> build_context_on_thread(
    const std::function<std::expected<StartContext, std::string>()>& build, std::size_t stack = kContextStack);

inline constexpr std::string_view kContextFailedLine = "failed to create the generated application context";

} // namespace lunso::app
