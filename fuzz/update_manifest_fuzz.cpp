// The release manifest that the update server answers. A release is offered only with a
// version newer than the running one and a signature; a refusal says why.
#include "config/semver.h"
#include "harness.h"
#include "plugins/updater.h"

namespace {

using namespace lunso;
using fuzz::require;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const config::SemVer current = *config::parse_semver("0.1.31");
  auto read = plugins::updater::read_manifest(fuzz::text(data, size), current);
  if (!read) {
    require(!read.error().empty());
    return 0;
  }
  if (!*read) return 0;
  const update::Release& release = **read;
  auto version = config::parse_semver(release.version);
  require(version.has_value() && config::compare_precedence(*version, current) > 0);
  require(!release.signature.empty());
  return 0;
}
