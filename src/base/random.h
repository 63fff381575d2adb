#pragma once
// Unguessable tokens from the kernel's random source, and their comparison.
#include <cstddef>
#include <string>
#include <string_view>

namespace lunso::base {

// Fills `out` with `len` random bytes from getrandom(2). Never falls back to a
// time- or address-seeded source: on failure it aborts, since a guessable token
// would silently weaken every endpoint that relies on it.
void random_bytes(void* out, std::size_t len);

// 32 lowercase hexadecimal characters (128 random bits).
std::string random_token();

// Compares in time that depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace lunso::base
