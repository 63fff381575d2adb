// Process entry: chooses between the MCP stdio bridge and the application.
#include <csignal>
#include <cstring>

namespace {

int run_bridge(int /*argc*/, char** /*argv*/) {
  // The bridge arrives with the local endpoints; until then the mode ends cleanly.
  return 0;
}

int run_application(int /*argc*/, char** /*argv*/) { return 0; }

} // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket is an ordinary error for its writer, never the end of
  // the process. A disposition, not a handler; an ignored disposition survives exec, so every
  // child we start sets it back to the default first.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--mcp") == 0) return run_bridge(argc, argv);
  return run_application(argc, argv);
}
