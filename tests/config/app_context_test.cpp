// The application context and the store of the interface this program embeds.
#include <gtest/gtest.h>

#include <string>

#include "config/app_context.h"
#include "config/asset_request.h"

using namespace lunso::config;

// Building the context can fail, so the result is asserted before it is dereferenced, and the
// error text is printed if there is no value.
TEST(AppContext, HoldsTheConfigurationTheStoreTheIconAndThePackage) {
  const AssetStore& store = embedded_asset_store();
  const auto context = build_app_context(store);
  ASSERT_TRUE(context.has_value()) << context.error();
  // The context keeps the address of the store it was given, so that store must outlive it.
  EXPECT_EQ(context->assets, &store);
  EXPECT_NE(context->config.find_window("main"), nullptr);
  EXPECT_EQ(context->config.identifier, app_identifier());
  EXPECT_EQ(context->default_icon.rgba.size(), 4096u);
  EXPECT_EQ(context->package_info.name, "Lunso");
  // The icon is referenced, not copied.
  EXPECT_EQ(context->default_icon.rgba.data(), default_window_icon().rgba.data());
}

TEST(EmbeddedAssets, EntryPageAnswersTheRootAndUnknownPathsAndCallsTheBootCommands) {
  const AssetStore& store = embedded_asset_store();
  const auto index = store.read("/index.html");
  ASSERT_TRUE(index.has_value());
  // Only the command names are searched for in the page text; no script is run.
  EXPECT_NE(index->find("boot_elapsed"), std::string::npos);
  EXPECT_NE(index->find("boot_shown"), std::string::npos);
  // The key in the response is that of the entry served, not the path requested, so all three
  // report "/index.html".
  for (const char* path : {"/", "/no/such/route", "/INDEX.HTML"}) {
    const auto response = resolve_asset_request(store, path);
    ASSERT_TRUE(response.has_value()) << path;
    EXPECT_EQ(response->key, "/index.html") << path;
    EXPECT_EQ(response->content_type, "text/html") << path;
    EXPECT_EQ(response->bytes, *index) << path;
  }
}

TEST(EmbeddedAssets, EveryEntryReadsAndEveryScriptHasAHash) {
  const AssetStore& store = embedded_asset_store();
  std::size_t scripts = 0;
  for (const auto& e : store.entries()) {
    // Comparing addresses means two entries with the same key would fail, as find can return only
    // one of them.
    EXPECT_EQ(store.find(e.key), &e) << e.key;
    const auto bytes = store.read(e);
    ASSERT_TRUE(bytes.has_value()) << e.key;
    EXPECT_EQ(bytes->size(), e.raw_length) << e.key;
    if (e.key.ends_with(".js") || e.key.ends_with(".mjs")) ++scripts;
  }
  // Hashes are counted per script, so two scripts with identical content must still give two
  // hashes.
  EXPECT_EQ(store.script_hashes().size(), scripts);
  for (const auto& h : store.script_hashes()) {
    // The length is 8 for the opening quote and "sha256-", 44 for the Base64 of a 32-byte digest,
    // and 1 for the closing quote: 53.
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='") && h.size() == 53) << h;
  }
}
