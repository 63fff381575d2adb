// A clipboard helper whose workers take 1.5 seconds before they set anything up, as a worker's
// fork and display connection may on a loaded machine.
#include <chrono>
#include <thread>

#include "base/fork_server.h"
#include "desktop/os/linux/integration/clipboard_reader.h"

int main() {
  lunso::base::ForkServer::serve(
      [](std::string_view request, lunso::base::ForkServer::Reply reply) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        lunso::os::answer_request(request, reply);
      },
      lunso::os::kReaderAddressSpace);
}
