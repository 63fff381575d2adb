// The bytes of the settings file "desktop.json". Settings read from it are written back as
// the same settings: what the reader takes, the writer can keep.
#include "desktop/vault/config.h"
#include "harness.h"

namespace {

using namespace lunso;
using fuzz::require;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = vault::parse_config(fuzz::text(data, size));
  if (!config) return 0;
  auto text = vault::config_text(*config);
  require(text.has_value());
  require(vault::parse_config(*text) == config);
  return 0;
}
