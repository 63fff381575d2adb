// A minisign signature file and the bytes it signs ("SIGNATURE\0MESSAGE"), checked against a
// fixed public key, directly and as the manifest carries it (base64 of the file); the whole
// input is also read as a public key file and as base64.
#include "harness.h"
#include "plugins/minisign.h"

namespace {

using namespace lunso;
using namespace lunso::plugins;
using fuzz::require;

constexpr std::string_view kKey =
    "untrusted comment: minisign public key 2A743FF3EB5FB045\n"
    "RWRFsF/r8z90KnOQXOYYMIjex9LfTJhtkHLUwMBMQfEGO9Fn3Z8KavMB\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const minisign::PublicKey key = *minisign::parse_public_key(kKey);
  const std::string_view input = fuzz::text(data, size);

  if (auto decoded = minisign::decode_base64(input)) {
    // Padded base64: four characters for every three bytes or fewer.
    require(input.size() % 4 == 0 && decoded->size() <= input.size() / 4 * 3 && decoded->size() + 2 >= input.size() / 4 * 3);
  }
  (void)minisign::parse_public_key(input);

  const auto split = fuzz::parts(input, 2);
  (void)minisign::verify(split[1], split[0], key);
  if (auto file = minisign::decode_base64(split[0])) (void)minisign::verify(split[1], *file, key);
  return 0;
}
