#pragma once
// The fixed table of the interface's commands: name, owning subsystem, where it runs, what
// its body and reply are, and the arguments the interface sends. What each command does
// belongs to its owner; this table never changes at run time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lunso::dispatch {

// The subsystem that owns a command, by its number.
enum class Owner : std::uint8_t {
  Shell = 1,      // application shell and start-up
  Vault = 3,      // vault and workspace registry
  Workspace = 4,  // workspace files
  Agent = 5,      // agent runtime
  Endpoints = 6,  // local endpoints
  Web = 7,        // web tabs and bookmarks
  Desktop = 8,    // desktop integration
  Update = 9,     // self-update
};

enum class Mode : std::uint8_t {
  Sync,   // runs on the main thread inside the dispatcher
  Async,  // runs as a task on the asynchronous runtime
};

// Where an asynchronous command runs. A wait of seconds never holds a worker: however many
// pickers, child processes or sign-ins wait, the other commands still find one free.
enum class Pool : std::uint8_t {
  Worker,    // work of its own (files, listings, search): one of the fixed workers
  Blocking,  // waits for the user, a child process, a socket, a timer or the main thread
};

enum class BodyKind : std::uint8_t { Json, Raw };
enum class ReplyKind : std::uint8_t { Json, Raw };

// The JSON shape of an argument the interface sends.
enum class ArgType : std::uint8_t {
  None,         // unused slot
  String,
  Bool,
  U64,
  F64,
  Strings,      // list of strings
  StringPairs,  // list of [string, string]
  OneOf,        // a string out of `choices` ("a|b|c")
  Record,       // a record the owner reads itself; `choices` holds its name
};

struct Param {
  std::string_view key;  // camelCase, as sent
  ArgType type = ArgType::None;
  bool optional = false;  // may be left out or sent as null
  std::string_view choices = {};
};

inline constexpr std::size_t kMaxArgs = 9;

struct CommandInfo {
  std::string_view name;
  Owner owner;
  Mode mode;
  BodyKind body = BodyKind::Json;
  ReplyKind reply = ReplyKind::Json;
  std::array<Param, kMaxArgs> args{};  // in parameter order; only the sent ones
  Pool pool = Pool::Worker;             // asynchronous commands only

  constexpr std::size_t arg_count() const {
    std::size_t n = 0;
    while (n < args.size() && args[n].type != ArgType::None) ++n;
    return n;
  }
  constexpr std::span<const Param> sent_args() const { return std::span<const Param>(args.data(), arg_count()); }
};

inline constexpr std::size_t kCommandCount = 116;
inline constexpr std::size_t kShortestName = 6;
inline constexpr std::size_t kLongestName = 24;

// Every command, grouped by owner.
std::span<const CommandInfo> commands();

// The command with exactly this name (whole name, byte for byte, case-sensitive), or null.
// Allocation-free.
const CommandInfo* find_command(std::string_view name) noexcept;

// The position of `info` in `commands()`.
std::size_t command_index(const CommandInfo& info) noexcept;

} // namespace lunso::dispatch
