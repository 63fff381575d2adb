#pragma once
// Starting child processes safely: everything the child needs is built before it starts, only
// async-signal-safe calls run between its start and exec, every descriptor past the standard three
// is closed at exec, SIGPIPE is back at its default and no signal is blocked. A failure of the
// child's set-up (folder, exec) comes back to the caller as its errno value. Each child is
// reaped by its own pid.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/fd.h"

namespace lunso::base {

// What one of the child's standard streams is connected to.
enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the caller gets
  Inherit,  // this process's own stream
  Given,    // standard input only: ChildSpec::given_in
};

struct ChildSpec {
  // A path, or a bare name looked up in the PATH of `env` (else of this process).
  std::string program;
  // Argument 0 first; empty means just the program.
  std::vector<std::string> argv;
  // "NAME=value" entries; nothing means this process's environment.
  std::optional<std::vector<std::string>> env;
  // The working folder; nothing keeps ours.
  std::optional<std::string> dir;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Null;
  // With in = Stdio::Given: a descriptor of the caller's (a socket to serve requests on, say)
  // that the child gets as its standard input; the caller keeps its own.
  int given_in = -1;
  // setpgid(0, 0): the child leads a process group of its own, so its tree can be killed at once.
  bool new_group = false;
  // setsid(): a session of its own, with no controlling terminal.
  bool new_session = false;
  // The child is killed when the thread that started it ends; it ends at once when that already
  // happened before it could ask.
  bool die_with_parent = false;
  // The child is not ours: an intermediate process starts it and ends at once, so nobody has to
  // reap it and it outlives this process. Its pid is not known (-1). Not with die_with_parent.
  bool detached = false;
  // The child's address space in bytes (RLIMIT_AS): past it an allocation fails in the child,
  // whatever it is sent. A child so bounded also writes no core file when it dies of that.
  std::optional<std::uint64_t> max_address_space;
};

struct Child {
  pid_t pid = -1;
  Fd in;   // write end of the child's standard input, when piped
  Fd out;  // read end of its standard output, when piped
  Fd err;  // read end of its standard error, when piped
};

// Starts the child. Errors are errno values: EINVAL for a NUL byte in any text (or a detached
// child that should die with its parent), ENOENT for a
// program found nowhere on the PATH, else what the start, the folder change or exec reported.
std::expected<Child, int> spawn(const ChildSpec& cmd);

// The full path of `name` on the colon-separated `path_list` (an empty entry is the current
// folder): the first regular, executable file. A name holding "/" is returned as it is.
std::optional<std::string> find_program(std::string_view name, std::string_view path_list);

// Sets NAME=value in the child's environment (a copy of this process's when it has none of its
// own yet), replacing an earlier NAME.
void set_env(ChildSpec& cmd, std::string_view name, std::string_view value);

// The value of NAME in "NAME=value" entries, or nothing.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name);

// Waits for the child with this pid; its raw wait status, or the errno of waitpid.
std::expected<int, int> wait_child(pid_t pid);

// Exit code of a raw status: the code of a normal exit, 128 + signal for a killed child.
int exit_code(int status);

// How a raw status ended the child, for a log or a message: "exited with status 3", "ended by
// signal 9 (SIGKILL)".
std::string exit_text(int status);

struct Output {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
  bool timed_out = false;   // the limit passed and the child's group was killed
  bool overflowed = false;  // a stream passed `max_bytes` and the child's group was killed
};

// What happens to a child still running when the limit of run_to_end passes.
enum class OnLimit {
  Leave,      // left alone (reaped in the background); ETIMEDOUT comes back
  KillGroup,  // its process group is killed and reaped; the output read so far comes back
};

// What happens to a child that writes more than `max_bytes` to one stream.
enum class OnOverflow {
  Drop,       // the rest is read and dropped, so the child never blocks on a full pipe
  KillGroup,  // its process group is killed and reaped at once; `overflowed` says so
};

// Runs the child to its end and collects its piped output (at most `max_bytes` of each stream;
// past it the child is handled as `on_overflow` says). With a limit, a child still running then
// is handled as `on_limit` says. Either KillGroup needs a child that leads its own group
// (new_group or new_session), else EINVAL before anything starts.
std::expected<Output, int> run_to_end(const ChildSpec& cmd, std::size_t max_bytes,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                      OnLimit on_limit = OnLimit::Leave, OnOverflow on_overflow = OnOverflow::Drop);

// One read of `fd`, waiting for it; -1 with errno ECANCELED as soon as `stop` (when not -1)
// becomes readable, so that a reader can be let go of while a child still holds its pipe.
ssize_t read_unless_stopped(int fd, int stop, char* buf, std::size_t size);

// How reading a child's output line by line ended.
enum class LinesEnd { Eof, Stopped, ReadError };

// Reads `fd` line by line and hands each line to `on_line` without its line feed and a carriage
// return right before it; a last line without a line feed counts at the end of the output. A
// line of more than `max_line` bytes before its line feed is dropped while it is read, never
// held whole, and not handed on. Reading stops when `on_line` answers false, and as a read error
// once `stop` (when not -1) becomes readable.
LinesEnd read_lines(int fd, std::size_t max_line, const std::function<bool(std::string_view line)>& on_line,
                    int stop = -1);

// Reads `fd` line by line like read_lines, but hands each line on whole however long it is, in
// pieces of at most `max_piece` bytes (4 at least), in order and as they arrive, so that no more
// than about one piece is ever held. A piece ends on a character boundary when one lies within its
// last three bytes. `last` marks the final piece of a line, without the line feed and a carriage
// return right before it; it may be empty (a line of exactly whole pieces, or an empty line).
LinesEnd read_line_pieces(int fd, std::size_t max_piece,
                          const std::function<bool(std::string piece, bool last)>& on_piece, int stop = -1);

}  // namespace lunso::base
