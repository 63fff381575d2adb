#pragma once
// The hash of the embedded asset index. The build-time generator and the run-time look-up both
// include this one header, so they cannot disagree on where a key lives.
//
// The index is a minimal perfect hash in hash-and-displace form: a key's 64-bit hash picks a
// bucket and two offsets; the bucket's displacement pair (d0, d1) turns them into the key's slot
//   slot = (f1 + d0 * f2 + d1) mod n
// where n is the number of entries.
#include <cstdint>
#include <string_view>

namespace lunso::config::asset_hash {

struct Displacement {
  std::uint32_t d0 = 0;
  std::uint32_t d1 = 0;
};

struct Parts {
  std::uint32_t g = 0;   // picks the bucket
  std::uint32_t f1 = 0;  // first offset
  std::uint32_t f2 = 0;  // step multiplied by d0
};

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Keyed 64-bit hash of a byte string. Reads eight bytes at a time, little-endian by
// construction, so the value does not depend on the machine.
constexpr std::uint64_t hash64(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = mix64(seed ^ (0x9e3779b97f4a7c15ULL * (key.size() + 1)));
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t chunk = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      chunk |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i + b])) << (8 * b);
    }
    h = mix64(h ^ chunk) + 0x632be59bd9b4e019ULL;
  }
  std::uint64_t tail = 0;
  for (std::size_t b = 0; i + b < key.size(); ++b) {
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i + b])) << (8 * b);
  }
  return mix64(h ^ tail);
}

constexpr Parts parts(std::uint64_t seed, std::string_view key) {
  const std::uint64_t h = hash64(seed, key);
  const std::uint64_t h2 = mix64(h ^ 0xd6e8feb86659fd93ULL);
  return Parts{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h2)};
}

constexpr std::uint32_t bucket(const Parts& p, std::uint32_t buckets) { return p.g % buckets; }

// n > 0, d0 < n and d1 < n, so the sum fits 64 bits for any 32-bit n.
constexpr std::uint32_t slot(const Parts& p, Displacement d, std::uint32_t n) {
  const std::uint64_t f1 = p.f1 % n;
  const std::uint64_t f2 = p.f2 % n;
  return static_cast<std::uint32_t>((f1 + static_cast<std::uint64_t>(d.d0) * f2 + d.d1) % n);
}

} // namespace lunso::config::asset_hash
