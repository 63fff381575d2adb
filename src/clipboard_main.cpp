// The clipboard helper's entry: the program starts it once and asks it for each clipboard read,
// which a worker forked from it answers. It links GTK and GdkPixbuf only, so that it starts small
// and runs a single thread.
#include "base/fork_server.h"
#include "desktop/os/linux/integration/clipboard_reader.h"

int main() { lunso::base::ForkServer::serve(lunso::os::answer_request, lunso::os::kReaderAddressSpace); }
