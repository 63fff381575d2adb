// A command harness for black-box tests: the program's commands without a display, one JSON
// call per line on standard input, one JSON answer per line on standard output.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/call_session.h"
#include "base/memory.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A long session passes large lines and answers: their memory goes back when they have left.
  lunso::base::return_large_blocks();
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::cout << lunso::app::call_usage();
    return std::cout.flush() ? 0 : 1;
  }
  if (auto status = lunso::app::run_if_bridge(args)) return *status;
  // Calls come on standard input only: any argument is a mistake the caller should hear of.
  if (args.size() > 1) {
    std::cerr << "lunso-call: unknown option `" << args[1] << "` (lunso-call --help shows what it takes)\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  return lunso::app::run_call_session(std::cin, std::cout, std::cerr);
}
