#pragma once
// How the asset scheme answers a request from the embedded store: which asset, which bytes and
// which content type. Pure functions, so they are tested without a web view; the scheme handler
// calls them.
#include <optional>
#include <string>
#include <string_view>

#include "config/asset_store.h"

namespace lunso::config {

struct AssetResponse {
  std::string_view key;      // the asset that answers (constant data)
  std::string bytes;         // its contents as built
  std::string content_type;  // a MIME type
};

// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits stays as written.
std::string percent_decode(std::string_view text);

// The asset that answers a request for `request_path` (the URL's path, without query or
// fragment): one trailing "/" is stripped, the rest percent-decoded, then the first stored of
// path, path + ".html", path + "/index.html" and "/index.html" answers. A decoded path that is
// not valid UTF-8 or holds a NUL names no asset and gets "/index.html". Nullptr only when not
// even "/index.html" is stored.
const AssetEntry* resolve_asset_entry(const AssetStore& store, std::string_view request_path);

// The same, with the asset's contents and content type. Nothing when no asset answers or its
// stream cannot be decompressed.
std::optional<AssetResponse> resolve_asset_request(const AssetStore& store, std::string_view request_path);

// The content type of an asset, by its name's last extension, else guessed from the name and the
// contents, else "application/octet-stream".
std::string asset_content_type(std::string_view name, std::string_view contents);

} // namespace lunso::config
