// Feeds every file of a seed folder to one fuzz target, once each, in name order: the check
// that the targets still build and survive their seeds, for builds without libFuzzer.
//   fuzz_seeds TARGET FOLDER
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define LUNSO_FUZZ_TARGET(name) extern "C" int lunso_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef LUNSO_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

constexpr Target kTargets[] = {
#define LUNSO_FUZZ_TARGET(name) {#name, lunso_fuzz_##name},
#include "fuzz_targets.inc"
#undef LUNSO_FUZZ_TARGET
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET FOLDER\n");
    return 2;
  }
  const std::string_view name = argv[1];
  const auto target = std::find_if(std::begin(kTargets), std::end(kTargets), [&](const Target& t) { return t.name == name; });
  if (target == std::end(kTargets)) {
    std::fprintf(stderr, "fuzz_seeds: no target %s\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  // A target without seeds would check nothing.
  if (seeds.empty()) {
    std::fprintf(stderr, "fuzz_seeds: no seeds in %s\n", argv[2]);
    return 1;
  }
  for (const auto& seed : seeds) {
    std::ifstream file(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
      std::fprintf(stderr, "fuzz_seeds: cannot read %s\n", seed.c_str());
      return 1;
    }
    std::fprintf(stderr, "fuzz_seeds: %s %s\n", argv[1], seed.filename().c_str());
    target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("fuzz_seeds: %s: %zu seeds passed\n", argv[1], seeds.size());
  return 0;
}
