// The asset store generator and the run-time store it feeds: keys, values, script hashes,
// the perfect-hash index, and how the asset scheme picks and types an answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/asset_request.h"
#include "config/asset_store.h"
#include "support/temp_dir.h"
#include "assetgen_core.h"

namespace fs = std::filesystem;
using namespace lunso::tools::assetgen;
using lunso::config::AssetStore;

namespace {

// The fixture folder lies below the path that the build passes in as LUNSO_FIXTURES. Tests only
// read it, and those that need other files fill a TempDir instead. File names, media types and
// script hashes from it are written out in the cases below, so a change to the folder has to be
// carried over there.
const fs::path kFixture = fs::path(LUNSO_FIXTURES) / "assets";

// Binary mode and stream iterators keep every byte, NULs and line ends included. A file that
// cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the missing parent folders first, since opening a stream does not create them, and
// replaces a file already there. The stream closes on return, so a generator run afterwards sees
// the whole content.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file below the folder, by its key, read independently of the generator.
std::map<std::string, std::string> files_by_key(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not go into symbolic links to folders, while is_regular_file() follows a
  // link to a file. A key is the path below `dir` with "/" in front: "<dir>/assets/logo.svg"
  // becomes "/assets/logo.svg".
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out["/" + e.path().lexically_relative(dir).generic_string()] = read_bytes(e.path());
  }
  return out;
}

// Hides the shared class of the same name to fix the prefix and to answer an fs::path, so that
// tests can join names with "/" and still get a path. Removal stays with the base class.
struct TempDir : lunso::test_support::TempDir {
  TempDir() : lunso::test_support::TempDir("lunso-assetgen") {}
  fs::path path() const { return lunso::test_support::TempDir::path(); }
};

// A store generated from a folder, with its run-time view.
struct Built {
  // Members are destroyed in reverse order, so the store goes before the table whose entries it
  // reads. The two pointers also keep both objects at one address when a Built is moved.
  GeneratedStore generated;
  std::unique_ptr<InMemoryTable> table;
  std::unique_ptr<AssetStore> store;
};

// A failed generation is recorded with EXPECT, because ASSERT needs a function that returns void.
// The caller then gets a Built whose `store` is null, so tests check `b.store` before they use it.
Built build(const fs::path& dir, int quality = 5, unsigned threads = 3) {
  auto generated = build_store(Options{dir, quality, threads});
  EXPECT_TRUE(generated.has_value()) << (generated ? "" : generated.error());
  Built b;
  if (!generated) return b;
  b.generated = std::move(*generated);
  // The table is made from `b.generated`, after the move, since the local result no longer holds
  // the data.
  b.table = make_table(b.generated);
  b.store = std::make_unique<AssetStore>(b.table->table);
  return b;
}

// One store, generated before the first test of the suite and shared by all of them, so the
// fixture is compressed once. The tests get it as const and must leave it as it is, or their
// results would depend on their order.
class FixtureStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_built = new Built(build(kFixture)); }
  static void TearDownTestSuite() {
    delete s_built;
    // Cleared so that a further round of the suite in the same process starts from null and not
    // from a freed pointer.
    s_built = nullptr;
  }
  const AssetStore& store() { return *s_built->store; }
  static Built* s_built;
};
Built* FixtureStore::s_built = nullptr;

} // namespace

TEST_F(FixtureStore, EveryFileIsStoredUnderItsKeyAndReadsBackExactly) {
  const auto files = files_by_key(kFixture);
  // The counts are compared first because the loop only proves that no file is missing; an extra
  // entry in the store would show up here alone.
  ASSERT_EQ(store().entries().size(), files.size());
  for (const auto& [key, bytes] : files) {
    const auto* entry = store().find(key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_EQ(entry->key, key);
    const auto read = store().read(key);
    ASSERT_TRUE(read.has_value()) << key;
    EXPECT_EQ(*read, bytes) << key;
  }
}

// The store undoes its own compression only. A file that was already zstd on disk must come out as
// those same zstd bytes, for whoever asked to unpack.
TEST_F(FixtureStore, ZstdFileComesBackStillCompressed) {
  const auto read = store().read("/assets/engine/Carlito-Regular.ttf-5e6f7a8b.zst");
  ASSERT_TRUE(read.has_value());
  ASSERT_GE(read->size(), 4u);
  EXPECT_EQ(read->substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));  // the zstd frame magic
}

TEST_F(FixtureStore, KeysAreExactAndCaseSensitive) {
  // Both case variants are stored, each with its own contents.
  const auto upper = store().read("/assets/Logo.svg");
  const auto lower = store().read("/assets/logo.svg");
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(*upper, *lower);

  // The store itself neither decodes escapes, strips a "/" nor adds ".html" or "index.html".
  // "/docs" is a miss here, although resolve_asset_entry answers "/docs/index.html" for it. With
  // as many slots as keys, an unknown name can land on the slot of another key, so only a
  // comparison of the names can tell a miss.
  for (const char* miss : {"/assets/LOGO.svg", "/assets/logo.SVG", "/Index.html", "/index.htm", "/index.html/",
                           "index.html", "", "/", "/assets", "/assets/", "/docs", "/assets/ONE-A1B2C3D4.JS",
                           "/assets/with%20space.txt", "/nope"}) {
    EXPECT_EQ(store().find(miss), nullptr) << miss;
    EXPECT_FALSE(store().read(miss).has_value()) << miss;
  }
}

TEST_F(FixtureStore, ScriptHashesCoverEveryScriptInKeyOrderIncludingDuplicates) {
  // Expected values from `openssl dgst -sha256 -binary <file> | base64`.
  const std::string same = "'sha256-BuIKDFKDBlFkkItc6quV2+s6Yn0wtzC5ehMLEVNZMO4='";
  // Key order is byte order, here decided by "o" < "p" < "t" after "/assets/". Files one and two
  // have equal bytes, and both hashes stay in the list, one for each key.
  const std::vector<std::string> expected = {
      same,                                                     // /assets/one-A1b2C3d4.js
      "'sha256-AkxWopttAWsMJDQDvLZpCgPejbRetIbnauu9s8E52p4='",  // /assets/pdf.worker-9Z8y7X6w.mjs
      same,                                                     // /assets/two-E5f6G7h8.js
  };
  const auto hashes = store().script_hashes();
  EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
  EXPECT_TRUE(store().page_script_hashes("/index.html").empty());
}

TEST_F(FixtureStore, RequestPathsFollowTheLookupOrderAndFallBackToTheEntryPage) {
  struct Case {
    const char* request;
    const char* answer;
  };
  // "/about/" loses its "/" and is found as "/about.html". "/about//" loses only one, and the
  // "/about/" that is left names nothing, so the entry page answers. "%2Fabout" starts with "/"
  // only once decoded, so decoding has to come before the lookup.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/version.json/", "/version.json"},
      {"/assets/with%20space.txt", "/assets/with space.txt"},
      {"/assets/%C3%BC.txt", "/assets/\xC3\xBC.txt"},
      {"/assets/%c3%bc.txt", "/assets/\xC3\xBC.txt"},
      {"%2Fabout", "/about.html"},
      // A name that differs only in letter case is not found.
      {"/assets/LOGO.svg", "/index.html"},
      // Interface routes are no assets.
      {"/notes/2024/plan", "/index.html"},
      // Only one trailing "/" is stripped.
      {"/about//", "/index.html"},
      {"//", "/index.html"},
      // Decoded bytes that are not UTF-8, or a NUL, name no asset.
      {"/assets/%FF.txt", "/index.html"},
      {"/assets/%C3.txt", "/index.html"},
      {"/about%00", "/index.html"},
      {"/assets/with%20space.txt%00", "/index.html"},
      // A malformed escape stays as written.
      {"/assets/bad%zz", "/index.html"},
      {"/assets/%", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto* entry = lunso::config::resolve_asset_entry(store(), c.request);
    ASSERT_NE(entry, nullptr) << c.request;
    // A failed lookup still gives an entry, that of "/index.html", so a non-null answer alone
    // proves nothing and the key has to be compared.
    EXPECT_EQ(entry->key, c.answer) << c.request;
  }
}

TEST_F(FixtureStore, ResponseCarriesTheAssetBytesAndItsType) {
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"/assets/one-A1b2C3d4.js", "/assets/one-A1b2C3d4.js", "text/javascript"},
      {"/assets/pdf.worker-9Z8y7X6w.mjs", "/assets/pdf.worker-9Z8y7X6w.mjs", "text/javascript"},
      {"/assets/index-Q1w2E3r4.css", "/assets/index-Q1w2E3r4.css", "text/css"},
      {"/version.json", "/version.json", "application/json"},
      {"/assets/engine/x2t-Zz99Yy88.wasm", "/assets/engine/x2t-Zz99Yy88.wasm", "application/wasm"},
      {"/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
      {"/assets/fonts/Nunito/Nunito-Regular-Ab12Cd34.woff2", "/assets/fonts/Nunito/Nunito-Regular-Ab12Cd34.woff2",
       "font/woff2"},
      {"/assets/engine/Carlito-Regular.ttf-5e6f7a8b.zst", "/assets/engine/Carlito-Regular.ttf-5e6f7a8b.zst",
       "application/zstd"},
      {"/robots.txt", "/robots.txt", "text/plain"},
      {"/assets/empty.txt", "/assets/empty.txt", "text/plain"},
      {"/assets/engine/LICENSE", "/assets/engine/LICENSE", "text/plain"},
  };
  for (const auto& c : cases) {
    const auto response = lunso::config::resolve_asset_request(store(), c.request);
    ASSERT_TRUE(response.has_value()) << c.request;
    EXPECT_EQ(response->key, c.key) << c.request;
    EXPECT_EQ(response->content_type, c.type) << c.request;
    // The leading "/" is cut from the key because joining an absolute path would drop kFixture:
    // kFixture / "/index.html" is just "/index.html".
    EXPECT_EQ(response->bytes, read_bytes(kFixture / std::string(c.key).substr(1))) << c.request;
  }
}

TEST(AssetContentType, ByExtensionElseByContents) {
  // The length is given because the text holds NULs, at which a plain literal would end: 8 bytes
  // of signature, 4 of chunk length and 4 of chunk name make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct Case {
    const char* name;
    std::string contents;
    const char* type;
  };
  // Where the contents are empty, the type can only come from the name. In "/dir.js/LICENSE" the
  // dot belongs to the folder, so the name has no extension and the text decides.
  const Case cases[] = {
      {"/a.html", "", "text/html"},
      {"/a.js", "", "text/javascript"},
      {"/a.mjs", "", "text/javascript"},
      {"/a.css", "", "text/css"},
      {"/a.json", "", "application/json"},
      {"/a.wasm", "", "application/wasm"},
      {"/a.svg", "", "image/svg+xml"},
      {"/a.woff2", "", "font/woff2"},
      {"/a.woff", "", "font/woff"},
      {"/a.ttf", "", "font/ttf"},
      {"/a.txt", "", "text/plain"},
      {"/f.ttf-0a1b.zst", "", "application/zstd"},
      // The last extension counts, and only in the last path component.
      {"/dir.js/LICENSE", "Plain licence text.\n", "text/plain"},
      // No known extension: the contents decide.
      {"/picture", png, "image/png"},
      {"/blob", std::string("\0\1\2\3\xff\xfe\0\t", 8), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lunso::config::asset_content_type(c.name, c.contents), c.type) << c.name;
  }
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  // In "%%41" the first "%" is followed by "%4", which is no pair of hex digits, so it stays and
  // reading goes on at the next character: "%41" gives "A", in all "%A". "%00" does decode to a
  // NUL here; turning such a path away is left to the lookup.
  const std::pair<const char*, std::string> cases[] = {
      {"/a%41b", "/aAb"},  {"%2f%2F", "//"}, {"%", "%"},         {"%4", "%4"},
      {"%zz", "%zz"},      {"%%41", "%A"},   {"%e2%80%94", "\xE2\x80\x94"}, {"%00", std::string("\0", 1)},
      {"plain", "plain"},  {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lunso::config::percent_decode(in), out) << in;
}

TEST(AssetGenerator, OutputIsDeterministic) {
  // The same input with one thread and with four: neither the order in which threads finish nor
  // their number may show in the index or in the blob.
  auto a = build_store(Options{kFixture, 5, 1});
  auto b = build_store(Options{kFixture, 5, 4});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(emit_index_cpp(*a), emit_index_cpp(*b));
  EXPECT_EQ(a->blob, b->blob);
}

TEST(AssetGenerator, EmitsAnAssemblerBlobAndAnIndexSource) {
  TempDir out;
  auto generated = build_store(Options{kFixture, 5, 2});
  ASSERT_TRUE(generated.has_value());
  ASSERT_TRUE(write_outputs(*generated, out.path()).has_value());
  EXPECT_EQ(read_bytes(out.path() / "assets_blob.bin"),
            std::string(generated->blob.begin(), generated->blob.end()));
  const std::string asm_text = read_bytes(out.path() / "assets_blob.S");
  // The path has to be absolute, because the assembler looks for a relative one from its own
  // working folder or include paths, not from the folder of the .S file.
  EXPECT_NE(asm_text.find(".incbin \"" + fs::absolute(out.path() / "assets_blob.bin").string() + "\""),
            std::string::npos);
  // Without this note in an assembler file, the linker may give the whole program an executable
  // stack.
  EXPECT_NE(asm_text.find(".section .note.GNU-stack,\"\",@progbits"), std::string::npos);
  // The expected length counts bytes, not characters: 8 for "/assets/", 2 for the escaped letter
  // and 4 for ".txt" make 14. Octal escapes end after three digits, so a following character
  // cannot become part of one.
  const std::string index = read_bytes(out.path() / "assets_index.cpp");
  // The non-ASCII key is written with escapes, byte for byte.
  EXPECT_NE(index.find("std::string_view(\"/assets/\\303\\274.txt\", 14)"), std::string::npos);
  EXPECT_FALSE(fs::exists(out.path() / "assets_index.cpp.tmp"));
}

TEST(AssetGenerator, LargeAndManyFilesRoundTrip) {
  TempDir dir;
  // A fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // A file larger than brotli's default window, half repetitive text, half noise.
  std::string big;
  // 5 MiB, against the 4 MiB of brotli's default window.
  while (big.size() < (5u << 20)) {
    big += "line " + std::to_string(big.size() % 977) + " of a long generated module;\n";
    for (int i = 0; i < 16; ++i) big.push_back(static_cast<char>(rng()));
  }
  write_bytes(dir.path() / "index.html", "<!doctype html>");
  write_bytes(dir.path() / "assets" / "engine.wasm", big);
  // Each script has its own number in its text, so no two are alike. With the page and the wasm
  // file this makes 602 keys.
  for (int i = 0; i < 600; ++i) {
    write_bytes(dir.path() / "assets" / ("chunk-" + std::to_string(i) + ".js"), "export default " + std::to_string(i) + ";");
  }
  const Built b = build(dir.path(), 1, 4);
  ASSERT_TRUE(b.store);
  const auto files = files_by_key(dir.path());
  ASSERT_EQ(b.store->entries().size(), files.size());
  for (const auto& [key, bytes] : files) {
    const auto read = b.store->read(key);
    ASSERT_TRUE(read.has_value()) << key;
    ASSERT_EQ(*read, bytes) << key;
  }
  // Only the scripts are hashed; the page and the wasm file add nothing.
  EXPECT_EQ(b.store->script_hashes().size(), 600u);
}

TEST(AssetGenerator, DamagedStreamReadsAsNothing) {
  Built b = build(kFixture);
  ASSERT_TRUE(b.store);
  // The entry found lies in `b.table->entries`, so its distance from the start of that array is
  // its index. Through the index the test gets a reference it may write to, and the store sees the
  // change at its next read.
  const auto* entry = b.store->find("/about.html");
  ASSERT_NE(entry, nullptr);
  // Truncate the stream's recorded length: the decoder must not hand out partial bytes.
  auto& mutable_entry = b.table->entries[static_cast<std::size_t>(entry - b.table->entries.data())];
  mutable_entry.length -= 1;
  EXPECT_FALSE(b.store->read("/about.html").has_value());
  // An entry pointing past the blob.
  mutable_entry.offset = b.generated.blob.size();
  // The offset equals the size of the blob, so even the first of these 10 bytes lies outside. The
  // range has to be checked before anything is decoded.
  mutable_entry.length = 10;
  EXPECT_FALSE(b.store->read("/about.html").has_value());
}

TEST(AssetGenerator, StoreWithoutEntryPageAnswersNothingForUnknownPaths) {
  TempDir dir;
  write_bytes(dir.path() / "app.js", "1;");
  const Built b = build(dir.path());
  ASSERT_TRUE(b.store);
  // The fallback is an ordinary lookup of "/index.html", so without that file an unknown path ends
  // in null. Paths that are keys are still answered, as the last check shows.
  EXPECT_EQ(lunso::config::resolve_asset_entry(*b.store, "/missing"), nullptr);
  EXPECT_FALSE(lunso::config::resolve_asset_request(*b.store, "/").has_value());
  ASSERT_NE(lunso::config::resolve_asset_entry(*b.store, "/app.js"), nullptr);
}

// With no keys there is no slot to look in, so both the lookup and the fallback have to answer
// null without reading one.
TEST(AssetGenerator, EmptyFolderGivesAnEmptyStore) {
  TempDir dir;
  const Built b = build(dir.path());
  ASSERT_TRUE(b.store);
  EXPECT_TRUE(b.store->entries().empty());
  EXPECT_EQ(b.store->find("/index.html"), nullptr);
  EXPECT_EQ(lunso::config::resolve_asset_entry(*b.store, "/"), nullptr);
}

TEST(AssetGenerator, RefusesFoldersItCannotEmbed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* message;
  };
  // Each case adds one entry that must make the whole generation fail, and names a part of the
  // error expected. The pipe has to be recognised by its type: opening one for reading would block
  // until somebody writes. A dangling link leads to nothing, so it gets the same message as the
  // pipe.
  const Case cases[] = {
      {"non-UTF-8 name", [](const fs::path& d) { write_bytes(d / "assets" / "bad\xff.js", "1;"); }, "not valid UTF-8"},
      {"link to a folder",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_directory_symlink(d / "real", d / "linked");
       },
       "symbolic link to a folder"},
      {"named pipe", [](const fs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); }, "neither a file nor a folder"},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "dangling"); },
       "neither a file nor a folder"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A valid page is there in every case, so the refusal can only come from what `make` adds.
    write_bytes(dir.path() / "index.html", "<!doctype html>");
    c.make(dir.path());
    const auto result = build_store(Options{dir.path(), 5, 1});
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().find(c.message), std::string::npos) << c.what << ": " << result.error();
  }

  EXPECT_FALSE(build_store(Options{kFixture / "no-such-folder", 5, 1}).has_value());
  // Brotli's quality runs from 0 to 11; 12 and -1 are the nearest values outside.
  EXPECT_FALSE(build_store(Options{kFixture, 12, 1}).has_value());
  EXPECT_FALSE(build_store(Options{kFixture, -1, 1}).has_value());
}

TEST(AssetGenerator, LinkToAFileIsEmbeddedWithTheFilesBytes) {
  TempDir dir;
  write_bytes(dir.path() / "index.html", "<!doctype html>");
  write_bytes(dir.path() / "real.js", "export {};");
  fs::create_symlink(dir.path() / "real.js", dir.path() / "alias.js");
  const Built b = build(dir.path());
  ASSERT_TRUE(b.store);
  // The key is the link's own name and the bytes are those of its target. Links to files are
  // followed in this way, while links to folders are refused.
  EXPECT_EQ(b.store->read("/alias.js"), std::optional<std::string>("export {};"));
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlotAndTheRunTimeFindsIt) {
  for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 521u, 5000u}) {
    std::vector<std::string> keys;
    // The factor spreads the numbers, so that the keys differ in length and in several digits, not
    // just in the last one.
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
    const auto phf = build_perfect_hash(keys);
    ASSERT_TRUE(phf.has_value()) << n;
    // One displacement for every three keys, rounded up: 1 key gives 1, 4 give 2, 7 give 3 and
    // 5000 give 1667.
    EXPECT_EQ(phf->displacements.size(), (n + 2) / 3) << n;
    // n different slots, the largest below n, can only be 0 to n-1 with none left free, so the
    // index needs no empty entries.
    std::set<std::uint32_t> slots(phf->slot_of.begin(), phf->slot_of.end());
    EXPECT_EQ(slots.size(), n);
    EXPECT_LT(*slots.rbegin(), n);
    namespace ah = lunso::config::asset_hash;
    for (std::size_t i = 0; i < n; ++i) {
      // The same steps as a lookup at run time: the seed and the key give the parts, the parts
      // choose a bucket, and the bucket's displacement leads to the slot. Generator and run time
      // must agree on each of them, or a stored key would not be found.
      const auto p = ah::parts(phf->seed, keys[i]);
      const auto d = phf->displacements[ah::bucket(p, static_cast<std::uint32_t>(phf->displacements.size()))];
      ASSERT_EQ(ah::slot(p, d, static_cast<std::uint32_t>(n)), phf->slot_of[i]) << keys[i];
    }
  }
}

TEST(PerfectHash, HashDependsOnEveryByteAndTheSeed) {
  namespace ah = lunso::config::asset_hash;
  // Near misses on purpose: "/ab" and "/ba" differ only in order, "/assets/12345678" and
  // "/assets/12345679" only in the last byte, and "/a" and "/a\0" only by a trailing NUL, which a
  // hash that pads with zeros and ignores the length would miss.
  const std::vector<std::string> keys = {"", "/", "/a", "/b", "/ab", "/ba", "/index.html", "/index.htmk",
                                         "/assets/12345678", "/assets/12345679", std::string("/a\0", 3)};
  std::set<std::uint64_t> seen;
  for (const auto& k : keys) seen.insert(ah::hash64(1, k));
  EXPECT_EQ(seen.size(), keys.size());
  EXPECT_NE(ah::hash64(1, "/index.html"), ah::hash64(2, "/index.html"));
}
