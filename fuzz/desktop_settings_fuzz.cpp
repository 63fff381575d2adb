// The bytes of the settings file "desktop.json". Settings read from it are written back as
// the same settings: what the reader takes, the writer can keep.
#include "desktop/vault/config.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lunso;
  fuzz::require_round_trip(fuzz::text(data, size), [](std::string_view text) { return vault::parse_config(text); },
                           [](const auto& value) { return vault::config_text(value); });
  return 0;
}
