/*
 * Packs a folder of files into one brotli-compressed blob with a perfect-hash index, and writes
 * both as sources to link into a program. build_store lists the files as sorted keys, compresses
 * them on several threads, then places the entries at the slots that build_perfect_hash chose.
 * write_outputs saves the blob with the assembly that embeds it and the C++ index that describes
 * it, while make_table gives the same index in memory. Sorted keys and a fixed first seed keep the
 * layout independent of directory order and thread timing. Failures travel back as message
 * strings.
 */
#include "assetgen_core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <thread>

#include <brotli/encode.h>
#include <glib.h>

namespace lunso::tools::assetgen {

namespace {

namespace fs = std::filesystem;
namespace ah = config::asset_hash;

// A fixed start, not a random one, so the same keys give the same table on each run.
constexpr std::uint64_t kFirstSeed = 0x4c756e736f417373ULL;
constexpr int kMaxSeeds = 256;
// The average bucket load. Larger buckets mean a smaller displacement table but a longer search
// for a pair that fits.
constexpr std::uint32_t kKeysPerBucket = 3;

std::string describe_errno(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string() + ": " + describe_errno(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + path.string() + ": " + describe_errno(errno));
  return bytes;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  // Written beside and renamed, so a failed run never leaves half a file for the next build.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + tmp.string() + ": " + describe_errno(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show up just here; the stream has
    // to be tested again before the rename.
    out.close();
    if (!out) return std::unexpected("cannot write " + tmp.string() + ": " + describe_errno(errno));
  }
  std::error_code ec;
  // The temporary file lies in the same folder, so the rename stays on one file system and
  // replaces an older output in one step.
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected("cannot write " + path.string() + ": " + ec.message());
  return {};
}

// Finds the smallest window that holds the whole input, as brotli's window is 2^bits - 16 bytes.
// 1008 bytes fit in 10 bits (1024 - 16); 1009 bytes need 11. Inputs beyond the largest window get
// the maximum.
int window_bits_for(std::size_t size) {
  int bits = BROTLI_MIN_WINDOW_BITS;
  while (bits < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << bits) - 16 < size) ++bits;
  return bits;
}

std::expected<std::string, std::string> compress(std::string_view bytes, int quality) {
  // bound goes into the encoder as the room available and comes out as the bytes written, hence
  // the resize at the end. Zero means the worst case does not fit in a size_t.
  std::size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
  if (bound == 0) return std::unexpected("file too large to compress");
  std::string out(bound, '\0');
  if (!BrotliEncoderCompress(quality, window_bits_for(bytes.size()), BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &bound,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected("brotli compression failed");
  }
  out.resize(bound);
  return out;
}

// A C++ string literal of arbitrary bytes; octal escapes never swallow a following digit
// beyond three, unlike hexadecimal ones.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    // The question mark is escaped as well, so that two in a row cannot start a trigraph. The
    // UTF-8 bytes of é come out as \303\251.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the backslash, three octal digits and the terminator; the largest byte, 255,
      // gives \377.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

// The result for one key, filled in by a single worker. An empty error means success, and
// build_store looks at it after the threads have joined.
struct Compressed {
  std::string bytes;
  std::uint64_t raw_length = 0;
  std::string hash;  // script hash, for scripts
  std::string error;
};

} // namespace

// Gives the digest in the form a content-security policy expects, single quotes included. The 32
// digest bytes become 44 base64 characters.
std::string script_hash(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize digest_len = sizeof digest;
  g_checksum_get_digest(sum, digest, &digest_len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, digest_len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// Hash and displace: keys are spread over buckets, then each non-empty bucket gets a pair (d0, d1)
// that sends its keys to free slots. There are as many slots as keys, so a finished table has no
// gaps. slot_of[i] is the slot of keys[i]. Keys must be distinct: two equal ones collide under
// each seed and use up the attempts.
std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string>& keys) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  if (keys.size() > UINT32_MAX / 2) return std::unexpected("too many assets");
  // Handled early because the code below takes remainders by n.
  if (n == 0) return PerfectHash{kFirstSeed, {}, {}};
  // Rounds up: 10 keys give (10 + 3 - 1) / 3 = 4 buckets.
  const std::uint32_t buckets = (n + kKeysPerBucket - 1) / kKeysPerBucket;

  std::uint64_t seed = kFirstSeed;
  for (int attempt = 0; attempt < kMaxSeeds; ++attempt, seed = ah::mix64(seed + 0x9e3779b97f4a7c15ULL)) {
    std::vector<ah::Parts> parts(n);
    std::vector<std::vector<std::uint32_t>> members(buckets);
    for (std::uint32_t i = 0; i < n; ++i) {
      parts[i] = ah::parts(seed, keys[i]);
      members[ah::bucket(parts[i], buckets)].push_back(i);
    }
    // Two keys of one bucket with the same offsets can never be separated: try another seed.
    bool separable = true;
    for (const auto& m : members) {
      for (std::size_t a = 0; a < m.size() && separable; ++a) {
        for (std::size_t b = a + 1; b < m.size(); ++b) {
          if (parts[m[a]].f1 % n == parts[m[b]].f1 % n && parts[m[a]].f2 % n == parts[m[b]].f2 % n) {
            separable = false;
            break;
          }
        }
      }
    }
    if (!separable) continue;

    std::vector<std::uint32_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    // The fullest buckets are hardest to place, so they go first while most slots are free. The
    // stable sort keeps equal sizes in bucket order, which makes the result repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return members[a].size() > members[b].size(); });

    PerfectHash out{seed, std::vector<ah::Displacement>(buckets), std::vector<std::uint32_t>(n)};
    std::vector<char> taken(n, 0);
    // Slots claimed by the current bucket under the pair being tested. They reach taken once the
    // whole bucket fits, so a failed pair leaves nothing to undo.
    std::vector<std::uint32_t> tried;
    bool placed_all = true;
    for (std::uint32_t b : order) {
      const auto& m = members[b];
      if (m.empty()) break;  // sorted by size: the rest are empty too
      bool placed = false;
      for (std::uint32_t d0 = 0; d0 < n && !placed; ++d0) {
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
          const ah::Displacement d{d0, d1};
          tried.clear();
          bool ok = true;
          for (std::uint32_t k : m) {
            const std::uint32_t s = ah::slot(parts[k], d, n);
            // The second test catches two keys of this same bucket landing on one slot, which
            // taken does not know about yet.
            if (taken[s] || std::find(tried.begin(), tried.end(), s) != tried.end()) {
              ok = false;
              break;
            }
            tried.push_back(s);
          }
          if (!ok) continue;
          for (std::size_t j = 0; j < m.size(); ++j) {
            taken[tried[j]] = 1;
            // tried was filled in the order of m, so position j in both belongs to the same key.
            out.slot_of[m[j]] = tried[j];
          }
          out.displacements[b] = d;
          placed = true;
        }
      }
      // One bucket that fits nowhere spoils the whole attempt; the next seed starts again with
      // fresh tables.
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return out;
  }
  return std::unexpected("no perfect hash found for the asset keys");
}

// Keys are paths relative to dist with a leading slash and forward slashes: js/app.js becomes
// "/js/app.js".
std::expected<std::vector<std::string>, std::string> collect_keys(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return std::unexpected("the frontend folder " + dist.string() + " is not a folder");
  std::vector<std::string> keys;
  fs::recursive_directory_iterator it(dist, ec);
  if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // is picked up by the check after it.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
    const fs::directory_entry& entry = *it;
    const std::string rel = entry.path().lexically_relative(dist).generic_string();
    if (!g_utf8_validate(rel.data(), static_cast<gssize>(rel.size()), nullptr)) {
      // The raw name may not be printable, so the message shows a repaired copy. GLib allocates
      // it, and it is freed once text holds its own copy.
      gchar* shown = g_utf8_make_valid(rel.data(), static_cast<gssize>(rel.size()));
      std::string text = std::string("the file name ") + shown + " is not valid UTF-8; rename it";
      g_free(shown);
      return std::unexpected(text);
    }
    // Asks about the link itself, while is_directory and is_regular_file follow it. A link to a
    // file is therefore stored like a file under the link's name. The iterator does not enter
    // linked folders, so without the error their contents would silently be left out.
    const bool link = entry.is_symlink(ec);
    if (entry.is_directory(ec)) {
      if (link) return std::unexpected(rel + " is a symbolic link to a folder; links to folders are not followed");
      continue;
    }
    if (!entry.is_regular_file(ec)) return std::unexpected(rel + " is neither a file nor a folder");
    keys.push_back("/" + rel);
  }
  if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
  // Directory order is unspecified; sorting fixes the order of the blob, the hash input and the
  // reported errors.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::expected<GeneratedStore, std::string> build_store(const Options& options) {
  if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY) {
    return std::unexpected("brotli quality must be 0 to 11");
  }
  auto keys = collect_keys(options.dist);
  if (!keys) return std::unexpected(keys.error());

  // Compress on several threads: the real interface holds some very large files.
  std::vector<Compressed> results(keys->size());
  // Hands out each index once, so every results slot has a single writer and needs no lock.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < keys->size(); i = next++) {
      const std::string& key = (*keys)[i];
      // The leading slash must go: joining an absolute path would replace dist instead of
      // extending it.
      auto bytes = read_file(options.dist / fs::path(key.substr(1)));
      if (!bytes) {
        results[i].error = bytes.error();
        continue;
      }
      // Taken from the raw bytes, since a browser hashes the script after decompression.
      if (is_script(key)) results[i].hash = script_hash(*bytes);
      results[i].raw_length = bytes->size();
      auto packed = compress(*bytes, options.quality);
      if (!packed) {
        results[i].error = key + ": " + packed.error();
        continue;
      }
      results[i].bytes = std::move(*packed);
    }
  };
  // hardware_concurrency may answer 0 when the count is unknown, hence the floor of one.
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, keys->size())));
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread works too: 8 cores and 3 files give 3 threads, two of
  // them in the pool.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers hold references to locals of this function and write to results, so they must end
  // before either is read or released.
  for (auto& t : pool) t.join();

  auto phf = build_perfect_hash(*keys);
  if (!phf) return std::unexpected(phf.error());

  GeneratedStore store;
  store.seed = phf->seed;
  store.displacements = std::move(phf->displacements);
  store.entries.resize(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    Compressed& c = results[i];
    // Checked in key order, so with several failures the same one is reported whatever the thread
    // timing.
    if (!c.error.empty()) return std::unexpected(c.error);
    // Entries lie in slot order, the blob in key order. Packed sizes of 100 and 40 bytes give the
    // first two keys offsets 0 and 100, wherever their slots are.
    GeneratedEntry& e = store.entries[phf->slot_of[i]];
    e.key = (*keys)[i];
    e.offset = store.blob.size();
    e.length = c.bytes.size();
    e.raw_length = c.raw_length;
    store.blob.insert(store.blob.end(), c.bytes.begin(), c.bytes.end());
    // Frees the memory at once, which clear() need not do, so the packed data is not held twice
    // until the end.
    std::string().swap(c.bytes);
    if (!c.hash.empty()) store.script_hashes.push_back(std::move(c.hash));
  }
  return store;
}

// The assembler reads the blob through this path when it runs, so the .bin file must still be
// there. The size is set before the padding byte, which therefore does not count as blob data.
std::string emit_blob_asm(const fs::path& blob_path) {
  std::string path;
  for (char c : blob_path.string()) {
    if (c == '"' || c == '\\') path.push_back('\\');
    path.push_back(c);
  }
  return "/* Generated by lunso-assetgen: the compressed interface assets. */\n"
         "    .section .rodata.lunso_assets,\"a\",@progbits\n"
         "    .balign 16\n"
         "    .globl lunso_assets_blob\n"
         "    .type lunso_assets_blob, @object\n"
         "lunso_assets_blob:\n"
         "    .incbin \"" + path + "\"\n"
         "    .size lunso_assets_blob, . - lunso_assets_blob\n"
         "    .byte 0\n"  // keeps the symbol's address valid when the blob is empty
         "    .section .note.GNU-stack,\"\",@progbits\n";
}

std::string emit_index_cpp(const GeneratedStore& store) {
  std::ostringstream o;
  o << "// Generated by lunso-assetgen: the index of the embedded interface assets.\n"
       "#include <cstddef>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
       "#include \"config/asset_store.h\"\n\n"
       "extern \"C\" const unsigned char lunso_assets_blob[];\n\n"
       "namespace {\n\n"
       "using lunso::config::AssetEntry;\n"
       "using lunso::config::asset_hash::Displacement;\n\n";
  // Hex mode sticks to the stream; without std::dec the sizes and offsets below would be printed
  // in hex.
  o << "constexpr std::uint64_t kSeed = 0x" << std::hex << store.seed << std::dec << "ULL;\n";
  o << "constexpr std::size_t kBlobSize = " << store.blob.size() << ";\n\n";
  // C++ has no zero-length arrays, so an empty table is left out here and replaced by {} in the
  // initializer below. Both conditions must stay in step.
  if (!store.displacements.empty()) {
    o << "constexpr Displacement kDisplacements[] = {\n";
    for (const auto& d : store.displacements) o << "    {" << d.d0 << "u, " << d.d1 << "u},\n";
    o << "};\n\n";
  }
  if (!store.entries.empty()) {
    o << "constexpr AssetEntry kEntries[] = {\n";
    for (const auto& e : store.entries) {
      // The length is given in bytes of the key, not characters of the escaped literal: "/é.js"
      // counts 6.
      o << "    {std::string_view(" << cpp_literal(e.key) << ", " << e.key.size() << "), " << e.offset << "u, "
        << e.length << "u, " << e.raw_length << "u},\n";
    }
    o << "};\n\n";
  }
  if (!store.script_hashes.empty()) {
    o << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : store.script_hashes) o << "    " << cpp_literal(h) << ",\n";
    o << "};\n\n";
  }
  o << "} // namespace\n\n"
       "namespace lunso::config {\n\n"
       "const AssetTable& embedded_asset_table() {\n"
       "  static const AssetTable table{\n"
       "      kSeed,\n";
  o << (store.displacements.empty() ? "      {},\n" : "      kDisplacements,\n");
  o << (store.entries.empty() ? "      {},\n" : "      kEntries,\n");
  o << "      std::span<const unsigned char>(lunso_assets_blob, kBlobSize),\n";
  o << (store.script_hashes.empty() ? "      {},\n" : "      kScriptHashes,\n");
  o << "      {},  // inline-script hashes: collected only with a content-security policy\n"
       "  };\n"
       "  return table;\n"
       "}\n\n"
       "} // namespace lunso::config\n";
  return o.str();
}

std::expected<void, std::string> write_outputs(const GeneratedStore& store, const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected("cannot create " + out_dir.string() + ": " + ec.message());
  // Made absolute because the path ends up inside the assembly file, and the assembler may run
  // from another folder.
  const fs::path blob = fs::absolute(out_dir / "assets_blob.bin", ec);
  if (ec) return std::unexpected("cannot resolve " + out_dir.string() + ": " + ec.message());
  const std::string_view blob_bytes(reinterpret_cast<const char*>(store.blob.data()), store.blob.size());
  // The blob goes first, so the assembly file is not written for data that failed to save.
  if (auto r = write_file(blob, blob_bytes); !r) return r;
  if (auto r = write_file(out_dir / "assets_blob.S", emit_blob_asm(blob)); !r) return r;
  return write_file(out_dir / "assets_index.cpp", emit_index_cpp(store));
}

// The table views the store's memory and the vectors beside it, so the store must outlive the
// result and stay unchanged. The vectors are filled before the table refers to them, as later
// growth could move their contents.
std::unique_ptr<InMemoryTable> make_table(const GeneratedStore& store) {
  auto t = std::make_unique<InMemoryTable>();
  for (const auto& e : store.entries) t->entries.push_back(config::AssetEntry{e.key, e.offset, e.length, e.raw_length});
  for (const auto& h : store.script_hashes) t->script_hashes.emplace_back(h);
  t->table.seed = store.seed;
  t->table.displacements = store.displacements;
  t->table.entries = t->entries;
  t->table.blob = store.blob;
  t->table.script_hashes = t->script_hashes;
  return t;
}

} // namespace lunso::tools::assetgen
