/*
 * Starts the owner program and blocks until its single line of output says that it holds the
 * selection, so a test can read the clipboard straight after construction. A failed start is
 * recorded as a test failure and leaves a pid of -1, which the destructor skips.
 */
#pragma once
// The clipboard tests' other X client (clipboard_owner.cpp), holding the clipboard from another
// process until it is destroyed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/child_process.h"

namespace lunso::testing {

class ClipboardOwner {
 public:
  // `offer` names what it holds (see clipboard_owner.cpp); it is ready when this returns.
  explicit ClipboardOwner(const std::vector<std::string>& offer) {
    using namespace std::chrono_literals;
    base::ChildSpec cmd;
    cmd.program = CLIPBOARD_OWNER;
    cmd.argv = {CLIPBOARD_OWNER};
    cmd.argv.insert(cmd.argv.end(), offer.begin(), offer.end());
    cmd.err = base::Stdio::Inherit;
    auto child = base::spawn(cmd);
    if (!child) {
      ADD_FAILURE() << "the owner did not start";
      return;
    }
    m_pid = child->pid;
    m_out = std::move(child->out);
    std::string line;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      // Waits in slices of 100 ms, so that the 30 s deadline is checked again even while the owner
      // prints nothing.
      pollfd p{m_out.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(m_out.get(), buf, sizeof buf);
      // End of output before the newline means the owner exited early, as it does for an offer it
      // does not know.
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(line, "ready\n") << offer.front();
  }
  explicit ClipboardOwner(const std::string& offer) : ClipboardOwner(std::vector<std::string>{offer}) {}
  ~ClipboardOwner() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    // SIGKILL ends a stopped process too, so an owner still paused needs no resume() first.
    base::wait_child(m_pid);
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  pid_t pid() const { return m_pid; }
  // A stopped owner keeps its X connection, and with it the selection, but answers no request
  // until resume().
  void pause() { ::kill(m_pid, SIGSTOP); }
  void resume() { ::kill(m_pid, SIGCONT); }

 private:
  pid_t m_pid = -1;
  base::Fd m_out;
};

} // namespace lunso::testing
