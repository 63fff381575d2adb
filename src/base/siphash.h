#pragma once
// SipHash-1-3: one compression round per block, three finalisation rounds; the 64-bit keyed hash
// used where a short fingerprint of a secret is kept instead of the secret.
#include <cstdint>
#include <string_view>

namespace lunso::base {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace lunso::base
