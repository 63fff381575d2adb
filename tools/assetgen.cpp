// lunso-assetgen: turns the built interface into the embedded asset store.
//   lunso-assetgen --dist <frontend folder> --out <output folder> [--quality 0-11] [--threads N]
// Writes assets_blob.bin, assets_blob.S and assets_index.cpp into the output folder.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "assetgen_core.h"

namespace {

// Answers the exit status, so main can report and stop in a single statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "lunso-assetgen: %s\n", message.c_str());
  return 1;
}

// Succeeds when the whole text is a number: "12" passes, while "12x", "+3" and empty text fail. A
// failed call may still have changed out, as "12x" does, so use out after true alone.
bool parse_int(std::string_view text, int& out) {
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

} // namespace

int main(int argc, char** argv) {
  using namespace lunso::tools::assetgen;
  Options options;
  std::filesystem::path out_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Options come in pairs, so this test runs before the name is looked at: an unknown word at
    // the very end is reported as missing its value.
    if (i + 1 >= argc) return fail("missing value after " + std::string(arg));
    const std::string_view value = argv[++i];
    if (arg == "--dist") {
      options.dist = value;
    } else if (arg == "--out") {
      out_dir = value;
    } else if (arg == "--quality") {
      // Checks the syntax; the range is left to build_store, which turns down 12.
      if (!parse_int(value, options.quality)) return fail("--quality needs a number from 0 to 11");
    } else if (arg == "--threads") {
      int threads = 0;
      // Negatives must be refused before the cast to unsigned, which would make -1 a huge count.
      // Zero passes and lets build_store choose.
      if (!parse_int(value, threads) || threads < 0) return fail("--threads needs a number");
      options.threads = static_cast<unsigned>(threads);
    } else {
      return fail("unknown argument " + std::string(arg));
    }
  }
  if (options.dist.empty() || out_dir.empty()) {
    return fail("usage: lunso-assetgen --dist <folder> --out <folder> [--quality 0-11] [--threads N]");
  }

  auto store = build_store(options);
  if (!store) return fail(store.error());
  // The main window's page and the answer to every unknown path.
  bool has_index = false;
  // Runs before write_outputs, so a folder without this page leaves earlier output untouched.
  for (const auto& e : store->entries) has_index = has_index || e.key == "/index.html";
  if (!has_index) return fail("the frontend folder " + options.dist.string() + " has no index.html");

  if (auto written = write_outputs(*store, out_dir); !written) return fail(written.error());
  std::uint64_t raw = 0;
  for (const auto& e : store->entries) raw += e.raw_length;
  std::printf("lunso-assetgen: %zu assets, %llu bytes stored as %zu\n", store->entries.size(),
              static_cast<unsigned long long>(raw), store->blob.size());
  return 0;
}
