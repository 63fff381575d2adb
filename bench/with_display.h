#pragma once
// Benchmarks that open windows need an X display: without one, the program runs itself again
// under `xvfb-run -a dbus-run-session`, so `make bench` works on a machine without one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lunso::bench {

// Returns when there is a display (or this is the run under one); otherwise replaces the process
// and returns only when that failed (with the reason on standard error).
inline void ensure_display(const std::string& self, const char* name) {
  const char* display = std::getenv("DISPLAY");
  if ((display && *display) || std::getenv("LUNSO_BENCH_WRAPPED")) return;
  setenv("LUNSO_BENCH_WRAPPED", "1", 1);
  execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--", self.c_str(),
         static_cast<char*>(nullptr));
  std::fprintf(stderr, "%s: no DISPLAY and xvfb-run could not be started\n", name);
  std::exit(1);
}

} // namespace lunso::bench
