// A command harness for black-box tests: the program's commands without a display, one JSON
// call per line on standard input, one JSON answer per line on standard output.
#include <csignal>
#include <iostream>

#include "app/call_session.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  return lunso::app::run_call_session(std::cin, std::cout, std::cerr);
}
