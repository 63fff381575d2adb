// The arguments of "agent_start" as the interface sends them: JSON text read as the command
// bridge reads it, then its "opts" as start options and the whole as a folder choice. A
// refusal's message goes back to the interface, so it must serialize.
#include "desktop/agent/start_options.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

void check_message(const std::string& message) {
  require(!message.empty());
  require(fuzz::dumps_strictly(base::Json(message)));
}

void read(const base::Json& value) {
  if (auto opts = agent::read_start_options(value); !opts) check_message(opts.error());
  if (auto choice = agent::read_folder_choice(value); !choice) check_message(choice.error());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = base::parse_strict(fuzz::text(data, size), base::JsonParseOptions{false, 512});
  if (!value) return 0;
  read(*value);
  if (const base::Json* opts = base::find_member(*value, "opts")) read(*opts);
  return 0;
}
