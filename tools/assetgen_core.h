#pragma once
// Making the embedded asset store from the built interface: walk the frontend folder, hash the
// scripts, compress every file as one brotli stream, index the keys with a minimal perfect hash,
// and write the blob, the assembler file that embeds it and the index source.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_hash.h"
#include "config/asset_store.h"

namespace lunso::tools::assetgen {

struct Options {
  std::filesystem::path dist;  // the frontend folder
  int quality = 9;             // brotli quality, 0 to 11
  unsigned threads = 0;        // compression threads; 0 means one per processor
};

struct GeneratedEntry {
  std::string key;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t raw_length = 0;
};

struct GeneratedStore {
  std::uint64_t seed = 0;
  std::vector<config::asset_hash::Displacement> displacements;
  std::vector<GeneratedEntry> entries;  // in slot order
  std::vector<unsigned char> blob;      // the compressed streams, in key order
  std::vector<std::string> script_hashes;
};

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<config::asset_hash::Displacement> displacements;
  std::vector<std::uint32_t> slot_of;  // slot_of[i] is the slot of keys[i]
};

// "'sha256-<standard base64 with padding>'" of the bytes.
std::string script_hash(std::string_view bytes);

// Whether a key's file is a script whose hash goes into the list.
bool is_script(std::string_view key);

// A minimal perfect hash over distinct keys. Deterministic: the same keys give the same table.
std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string>& keys);

// Every regular file below the folder as "/"-prefixed keys, sorted byte-wise. Fails on a name
// that is not valid UTF-8, a symbolic link to a folder, or anything that is neither file nor folder.
std::expected<std::vector<std::string>, std::string> collect_keys(const std::filesystem::path& dist);

std::expected<GeneratedStore, std::string> build_store(const Options& options);

// The sources the build compiles.
std::string emit_blob_asm(const std::filesystem::path& blob_path);
std::string emit_index_cpp(const GeneratedStore& store);

// Writes assets_blob.bin, assets_blob.S and assets_index.cpp into the folder.
std::expected<void, std::string> write_outputs(const GeneratedStore& store, const std::filesystem::path& out_dir);

// A run-time table over a generated store held in memory; the store must outlive it.
struct InMemoryTable {
  std::vector<config::AssetEntry> entries;
  std::vector<std::string_view> script_hashes;
  config::AssetTable table;
};
std::unique_ptr<InMemoryTable> make_table(const GeneratedStore& store);

} // namespace lunso::tools::assetgen
