#pragma once
// A helper program that forks a worker for each request. A worker started this way costs the
// fork of a small process that has set up nothing, where starting a program costs loading and
// relocating all of its libraries again. The helper runs a single thread, which is what makes
// running code in its workers without exec safe: no lock can be held there by a thread that
// does not exist. It is started with nothing of this process but its end of the request
// socket, dies with the thread that started it, and serves one request at a time: it kills
// each worker's process group once the worker has ended, the asker has gone or the deadline
// has passed, and reaps the worker by its pid before it takes the next request. A helper that
// does not take a request at once (stopped, or stuck) is ended like one that has gone.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace lunso::base {

class ForkServer {
 public:
  using Clock = std::chrono::steady_clock;
  // Hands the worker's answer to the asker, whole; false when it could not be written (the asker
  // has gone). Once per worker: a second answer is refused.
  using Reply = bool (*)(std::string_view answer);
  // A worker's task. It runs in a process of its own: standard input and error /dev/null,
  // standard output the pipe to the asker and no other descriptor, SIGPIPE and SIGALRM at their
  // defaults and no signal blocked, a process group of its own, the address space given to
  // `serve` (and no core file), a timer that ends it (SIGALRM) at the request's deadline, and
  // the parent-death signal, so that it ends with the helper. A worker that gives no answer
  // answers none.
  using Work = std::function<void(std::string_view request, Reply reply)>;

  static constexpr std::size_t kMaxRequest = 4096;
  // An idle helper takes a request within milliseconds, on a busy machine too; one that has not
  // taken it in this time is stopped or stuck.
  static constexpr std::chrono::milliseconds kTakeLimit{1000};
  // A helper just started takes its first request once it has loaded its libraries: 0.07 s on
  // an idle machine, 0.25 s with three busy loops beside it on its one processor.
  static constexpr std::chrono::milliseconds kFirstTakeLimit{5000};

  // Starts `program`, which calls `serve`, on a socket of this process. None when it cannot be
  // started.
  static std::unique_ptr<ForkServer> start(const std::string& program);

  // The helper's side, called by its program at its entry: serves the requests that come on
  // standard input until the asker closes its end. Ends the process at once (status 1) when
  // it runs more than one thread.
  [[noreturn]] static void serve(const Work& work, std::uint64_t worker_address_space);

  // Kills the helper (its worker dies with it) and reaps it.
  ~ForkServer();
  ForkServer(const ForkServer&) = delete;
  ForkServer& operator=(const ForkServer&) = delete;

  // The answer of a worker started for `request`: none when it gave none, when it had not given
  // it whole by `deadline` or when it is longer than `max` bytes; the worker is killed then.
  // An errno value when the helper did not take the request or went away while serving it:
  // EPIPE once it is gone, for good; ETIMEDOUT when it did not take the request within
  // kTakeLimit (kFirstTakeLimit until it has taken one), and has been ended and reaped for it
  // (EPIPE from then on); EMSGSIZE for a request longer than kMaxRequest.
  std::expected<std::optional<std::string>, int> ask(std::string_view request, std::size_t max,
                                                     Clock::time_point deadline);

  pid_t pid() const { return m_pid; }
  // The program it was started from.
  const std::string& program() const { return m_program; }

 private:
  ForkServer(std::string program, pid_t pid, Fd socket)
      : m_program(std::move(program)), m_pid(pid), m_socket(std::move(socket)) {}
  // Whether the helper has gone; a helper found gone is reaped.
  bool gone();
  // Kills and reaps the helper.
  void end();

  const std::string m_program;
  const pid_t m_pid;
  const Fd m_socket;
  std::mutex m_mutex;  // over m_reaped and the reaping
  bool m_reaped = false;
  std::atomic<bool> m_started{false};  // it has taken a request: its own start is done
};

}  // namespace lunso::base
