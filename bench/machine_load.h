#pragma once
// The machine's load, printed beside a benchmark's figures: the ratios fall as the load rises.
#include <fstream>
#include <string>

namespace lunso::bench {

// The machine's load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

} // namespace lunso::bench
