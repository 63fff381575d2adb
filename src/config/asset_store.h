#pragma once
// The embedded interface assets: every file of the built interface, each compressed as one brotli
// stream, under its absolute URL path ("/index.html", "/assets/index-1a2b3c4d.js"). The store is
// constant data made when the program is built; looking an entry up hashes the path once and
// compares one key, and allocates nothing. Reading decompresses that one file on every call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/asset_hash.h"

namespace lunso::config {

struct AssetEntry {
  std::string_view key;         // "/" + path below the frontend folder, case-sensitive
  std::uint64_t offset = 0;     // of the compressed stream in the blob
  std::uint64_t length = 0;     // compressed bytes
  std::uint64_t raw_length = 0; // bytes once decompressed
};

// The script hashes of one HTML page's inline scripts.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The generated tables. Entries are in the perfect hash's slot order.
struct AssetTable {
  std::uint64_t seed = 0;
  std::span<const asset_hash::Displacement> displacements;
  std::span<const AssetEntry> entries;
  std::span<const unsigned char> blob;
  // "'sha256-<base64>'" for every ".js" and ".mjs" asset, in the build's order.
  std::span<const std::string_view> script_hashes;
  // Inline-script hashes per page; collected only when a content-security policy is
  // configured, so empty here.
  std::span<const PageScriptHashes> page_script_hashes;
};

class AssetStore {
 public:
  explicit AssetStore(const AssetTable& table) : m_table(&table) {}

  // The entry stored under exactly this path, or nullptr.
  const AssetEntry* find(std::string_view path) const noexcept;

  // The file's bytes as built, or nothing when the path is not stored (or its stream is damaged).
  std::optional<std::string> read(std::string_view path) const;
  std::optional<std::string> read(const AssetEntry& entry) const;

  std::span<const AssetEntry> entries() const noexcept { return m_table->entries; }
  std::span<const std::string_view> script_hashes() const noexcept { return m_table->script_hashes; }
  // The inline-script hashes of one page; empty when none were collected for it.
  std::span<const std::string_view> page_script_hashes(std::string_view page) const noexcept;

 private:
  const AssetTable* m_table;  // constant data that outlives the store
};

// The store of the interface this program was built with.
const AssetStore& embedded_asset_store();

} // namespace lunso::config
