/*
 * Fills a buffer by looping over getrandom, turns 16 such bytes into hex text, and compares two
 * texts without stopping at the first difference.
 */
#include "base/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace lunso::base {

void random_bytes(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      // Interrupted by a signal before any byte arrived, so the same request is repeated.
      if (errno == EINTR) continue;
      std::fputs("lunso: the kernel's random source failed\n", stderr);
      std::abort();
    }
    // A call may return fewer bytes than asked; the next pass requests only the rest.
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string random_token() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // High nibble first: byte 0x3f becomes "3f".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

} // namespace lunso::base
