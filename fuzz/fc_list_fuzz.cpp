// What `fc-list` prints for one script (the first byte chooses it): at most one regular face,
// then at most one bold one, each with a path that is one whole first field of the listing made
// UTF-8, so that the list the interface gets serializes.
#include <string>

#include "desktop/integration/fonts.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lunso;
  using fuzz::require;
  if (size == 0) return 0;
  const std::string_view script = fonts::kScripts[data[0] % std::size(fonts::kScripts)].name;
  const std::string_view output = fuzz::text(data + 1, size - 1);
  const auto chosen = fonts::parse_fc_list(script, output);
  require(chosen.size() <= 2);
  const std::string listing = "\n" + base::lossy_utf8(output) + "\n";
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const auto& font = chosen[i];
    require(font.script == script && font.key == "default" && !font.face);
    require(!font.path.empty() && font.path.find_first_of("\t\n") == std::string::npos);
    require(listing.find("\n" + font.path + "\t") != std::string::npos);
  }
  if (chosen.size() == 2) require(!chosen[0].bold && chosen[1].bold);
  require(fuzz::dumps_strictly(fonts::to_json(chosen)));
  return 0;
}
