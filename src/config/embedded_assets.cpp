#include "config/asset_store.h"

namespace lunso::config {

// Defined in the generated assets_index.cpp.
const AssetTable& embedded_asset_table();

const AssetStore& embedded_asset_store() {
  static const AssetStore store(embedded_asset_table());
  return store;
}

} // namespace lunso::config
