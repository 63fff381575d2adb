/*
 * Finds embedded files by path and decompresses them out of one shared blob. The path's hash picks
 * a displacement and then a slot, and reading by path goes through that lookup before the entry's
 * range is decoded. A missing path, a bad range or a failed decode gives nothing.
 */
#include "config/asset_store.h"

#include <brotli/decode.h>

namespace lunso::config {

const AssetEntry* AssetStore::find(std::string_view path) const noexcept {
  const auto& entries = m_table->entries;
  const auto& disps = m_table->displacements;
  if (entries.empty() || disps.empty()) return nullptr;
  const auto n = static_cast<std::uint32_t>(entries.size());
  const auto p = asset_hash::parts(m_table->seed, path);
  const auto d = disps[asset_hash::bucket(p, static_cast<std::uint32_t>(disps.size()))];
  const AssetEntry& e = entries[asset_hash::slot(p, d, n)];
  // A path that was not stored also hashes to some slot, so only this key comparison tells a hit
  // from a miss.
  return e.key == path ? &e : nullptr;
}

std::optional<std::string> AssetStore::read(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (e == nullptr) return std::nullopt;
  return read(*e);
}

std::optional<std::string> AssetStore::read(const AssetEntry& entry) const {
  const auto& blob = m_table->blob;
  // The subtraction runs only once the offset is known to be within the blob, so it cannot wrap,
  // while offset + length could.
  if (entry.offset > blob.size() || entry.length > blob.size() - entry.offset) return std::nullopt;
  std::string out(entry.raw_length, '\0');
  std::size_t out_size = out.size();
  // The one-shot decoder fails when the stream would expand beyond the recorded size.
  const auto result = BrotliDecoderDecompress(entry.length, blob.data() + entry.offset, &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.raw_length) return std::nullopt;
  return out;
}

std::span<const std::string_view> AssetStore::page_script_hashes(std::string_view page) const noexcept {
  for (const auto& p : m_table->page_script_hashes) {
    if (p.page == page) return p.hashes;
  }
  return {};
}

} // namespace lunso::config
