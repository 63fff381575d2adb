/*
 * Tests a store that keeps pieces of files under file-versions/parts in the app folder, each in a
 * file named by 64 hex digits. The PartStore fixture gives each of its tests a temporary folder,
 * and body() builds the requests that put_parts takes. The tests store parts or plant files by
 * hand, then look at the disk directly or through read_parts, missing_parts and prune_parts.
 * Failures are compared as exact text: a fixed word such as "invalid", or the system's own message
 * when the store folder is blocked.
 */
#include "desktop/storage/file_versions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "base/os_error.h"
#include "desktop/vault/vault_test_support.h"

namespace lunso::file_versions {
namespace {

using namespace lunso::testing;
using Bytes = std::vector<unsigned char>;

// Tests store "hello" under 64 a's, so a name is checked for its form, not against the data.
std::string hash_of(char c) { return std::string(64, c); }

// A body: big-endian header length, the header, then the data.
Bytes body(const std::string& header, const std::string& data) {
  Bytes out;
  // The count covers the header alone: for 64 digits and ":5" it is 66, sent as 0, 0, 0, 66. How
  // the data is cut up comes from the lengths inside the header.
  const auto n = static_cast<std::uint32_t>(header.size());
  out.push_back(static_cast<unsigned char>(n >> 24));
  out.push_back(static_cast<unsigned char>(n >> 16));
  out.push_back(static_cast<unsigned char>(n >> 8));
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes raw(std::initializer_list<unsigned char> bytes) { return Bytes(bytes); }

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sets a file's modification time to `age` seconds before now (negative: in the future).
void age(const std::string& path, long seconds) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // UTIME_OMIT leaves the access time alone. The nanoseconds of now are kept, so a file aged by
  // 600 is at least 600 seconds old by the time the store looks at it.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - seconds, now.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class PartStore : public ::testing::Test {
 protected:
  std::string store() const { return app / "file-versions/parts"; }
  std::string part(const std::string& hash) const { return store() + "/" + hash; }
  TempDir app;
};

TEST(PartName, OnlySixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(is_part_name(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_TRUE(is_part_name("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_part_name(std::string(64, 'A')));
  EXPECT_FALSE(is_part_name(std::string(63, 'a')));
  EXPECT_FALSE(is_part_name(std::string(65, 'a')));
  // Right length, but g is the first letter past the hex digits. The next name has 64 characters
  // too, the last a NUL byte. A test of length alone would pass both.
  EXPECT_FALSE(is_part_name(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_part_name(std::string(63, 'a') + std::string(1, '\0')));
  EXPECT_FALSE(is_part_name(""));
}

TEST_F(PartStore, MalformedBodiesAreRefusedBeforeAnythingIsStored) {
  const std::string h = hash_of('a');
  struct Case {
    const char* what;
    Bytes body;
  };
  // 0x80 in the first byte makes the count 2147483648, negative if read as a signed 32-bit number.
  // 18446744073709551616 is one more than 64 bits hold, and 18446744073709551615 plus 1 wraps to
  // 0, so reading a length and adding lengths can each overflow.
  const Case cases[] = {
      {"three bytes", raw({0, 0, 0})},
      {"header longer than the body", raw({0, 0, 0, 9, 'a', ':'})},
      {"header length with the top bit set", raw({0x80, 0, 0, 0})},
      {"header not UTF-8", body("\xff:0", "")},
      {"entry without a colon", body(h, "")},
      {"negative length", body(h + ":-5", "")},
      {"length with a letter", body(h + ":5x", "xxxxx")},
      {"lone plus", body(h + ":+", "")},
      {"empty length", body(h + ":", "")},
      {"length beyond 64 bits", body(h + ":18446744073709551616", "")},
      {"lengths that overflow when added", body(h + ":18446744073709551615," + h + ":1", "x")},
      {"one byte more than the lengths", body(h + ":2", "abc")},
      {"one byte less than the lengths", body(h + ":4", "abc")},
      {"upper-case hash", body(hash_of('A') + ":3", "abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto put = put_parts(app.path(), c.body);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "invalid");
  }
  EXPECT_TRUE(names_in(store()).empty());
}

TEST_F(PartStore, StoresEachPartUnderItsHash) {
  const std::string a = hash_of('a'), b = hash_of('b'), c = hash_of('c');
  // "+5" and "005" both mean five; empty entries are skipped.
  ASSERT_TRUE(put_parts(app.path(), body("," + a + ":+5,," + b + ":005," + c + ":0,", "hello" "world")));
  // The ten bytes are cut in header order: five for a, five for b, none for c, which still gets an
  // empty file.
  EXPECT_EQ(read_file(part(a)), "hello");
  EXPECT_EQ(read_file(part(b)), "world");
  EXPECT_EQ(read_file(part(c)), "");
  EXPECT_EQ(mode_of(part(a)), 0644u);
  // No temporary is left.
  EXPECT_EQ(names_in(store()), (std::vector<std::string>{a, b, c}));
}

TEST_F(PartStore, EmptyBodyCreatesTheStoreAndStoresNothing) {
  ASSERT_TRUE(put_parts(app.path(), raw({0, 0, 0, 0})));
  EXPECT_TRUE(is_dir_path(store()));
  EXPECT_TRUE(names_in(store()).empty());
}

TEST_F(PartStore, PresentPartIsNeverRewritten) {
  const std::string a = hash_of('a');
  make_dir(store());
  write_file(part(a), "original");
  // The stored file has 8 bytes and the request says 5, yet the call succeeds: the presence of a
  // file under the name decides, not its size or content.
  ASSERT_TRUE(put_parts(app.path(), body(a + ":5", "other")));
  EXPECT_EQ(read_file(part(a)), "original");
}

TEST_F(PartStore, PartsBeforeABadHashStay) {
  const std::string a = hash_of('a');
  // The lengths 2 and 1 add up to the three data bytes, so the body passes that check and a is
  // written before xyz is refused. "invalid" therefore doesn't mean that nothing was stored.
  auto put = put_parts(app.path(), body(a + ":2," + "xyz:1", "abc"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "invalid");
  EXPECT_EQ(read_file(part(a)), "ab");
}

TEST_F(PartStore, WriteFailureIsReported) {
  // A non-empty folder under the part's name: it is not a part, and the rename onto it fails.
  const std::string a = hash_of('a');
  make_dir(part(a) + "/x");
  auto put = put_parts(app.path(), body(a + ":1", "z"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "writeFailed");
  for (const std::string& name : names_in(store())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(PartStore, StoreFolderFailureIsTheSystemText) {
  write_file(app / "file-versions", "a file in the way");
  auto put = put_parts(app.path(), raw({0, 0, 0, 0}));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), base::os_error_text(ENOTDIR));
  auto read = read_parts(app.path(), {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), base::os_error_text(ENOTDIR));
}

TEST_F(PartStore, ReadsConcatenatedInTheOrderAsked) {
  const std::string a = hash_of('a'), b = hash_of('b');
  ASSERT_TRUE(put_parts(app.path(), body(a + ":3," + b + ":2", "xyz" "pq")));
  auto read = read_parts(app.path(), {b, a, b});
  ASSERT_TRUE(read);
  EXPECT_EQ(as_text(*read), "pqxyzpq");
  auto none = read_parts(app.path(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    std::vector<std::string> hashes;
    std::string error;
  };
  // One absent or malformed hash fails the whole read, even after a good one. "../" plus 61
  // letters is 64 characters long, so only the check of each character keeps it from being used as
  // a path.
  const Case cases[] = {
      {{a, hash_of('c')}, "missingPart"},
      {{a, hash_of('A')}, "invalid"},
      {{"../" + std::string(61, 'a')}, "invalid"},
  };
  for (const Case& c : cases) {
    auto failed = read_parts(app.path(), c.hashes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
  }
}

TEST_F(PartStore, MissingListsEachAbsentHashOnceAndRefreshesPresentOnes) {
  const std::string a = hash_of('a'), b = hash_of('b'), c = hash_of('c');
  ASSERT_TRUE(put_parts(app.path(), body(a + ":1", "x")));
  age(part(a), 5000);
  auto missing = missing_parts(app.path(), {b, a, c, b});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{b, c}));
  struct stat st {};
  ASSERT_EQ(::stat(part(a).c_str(), &st), 0);
  // Prune goes by this time and spares parts younger than 600 seconds, so a part reported as
  // present isn't pruned right after the answer.
  EXPECT_GT(st.st_mtime, std::time(nullptr) - 60) << "the present part was not refreshed";

  auto invalid = missing_parts(app.path(), {b, "B"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid");
}

// A link planted under a part's name is no part: nothing is read, refreshed or written through
// it, and storing the part replaces the link itself. A pipe under the name is no part either.
TEST_F(PartStore, ALinkOrAPipeInTheStoreIsMissing) {
  const std::string a = hash_of('a'), p = hash_of('f');
  const std::string outside = app / "outside.txt";
  write_file(outside, "secret");
  // Makes the target old, so that a refresh through the link would show as a changed time.
  age(outside, 5000);
  struct stat before {};
  ASSERT_EQ(::stat(outside.c_str(), &before), 0);
  make_dir(store());
  ASSERT_EQ(::symlink(outside.c_str(), part(a).c_str()), 0);
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(part(p).c_str(), 0600), 0);

  for (const std::string& h : {a, p}) {
    auto read = read_parts(app.path(), {h});
    ASSERT_FALSE(read) << h;
    EXPECT_EQ(read.error(), "missingPart");
  }
  auto missing = missing_parts(app.path(), {a, p});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{a, p}));
  struct stat after {};
  ASSERT_EQ(::stat(outside.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the link's target was refreshed";

  ASSERT_TRUE(put_parts(app.path(), body(a + ":4", "part")));
  EXPECT_EQ(read_file(outside), "secret");
  struct stat stored {};
  // lstat looks at the name itself and would report a link as a link; stat would follow it and see
  // a regular file either way.
  ASSERT_EQ(::lstat(part(a).c_str(), &stored), 0);
  EXPECT_TRUE(S_ISREG(stored.st_mode));
  auto read = read_parts(app.path(), {a});
  ASSERT_TRUE(read);
  EXPECT_EQ(as_text(*read), "part");
}

TEST_F(PartStore, PruneRemovesOnlyOldUnkeptPartsAndTemporaries) {
  make_dir(store());
  const std::string old_part = hash_of('1'), kept = hash_of('2'), young = hash_of('3'), future = hash_of('4');
  const std::string upper = hash_of('A');
  struct Entry {
    std::string name;
    long age_seconds;
    bool removed;
  };
  const Entry entries[] = {
      {old_part, 601, true},
      {old_part.substr(0, 63) + "5", 600, true},  // exactly the limit
      {kept, 5000, false},                        // in the keep list
      {young, 599, false},
      {future, -100, false},
      {"x.tmp", 700, true},
      {"y.tmp", 10, false},
      {"README", 5000, false},
      {upper, 5000, false},
  };
  for (const Entry& e : entries) {
    write_file(store() + "/" + e.name, "data");
    age(store() + "/" + e.name, e.age_seconds);
  }
  make_dir(store() + "/old.tmp");  // a folder is not removed as a file
  age(store() + "/old.tmp", 5000);

  // "unrelated" is no valid part name, yet the keep list takes it; read_parts and missing_parts
  // fail on such a name.
  auto removed = prune_parts(app.path(), {kept, "unrelated"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);
  for (const Entry& e : entries) EXPECT_EQ(exists(store() + "/" + e.name), !e.removed) << e.name;
  EXPECT_TRUE(exists(store() + "/old.tmp"));
}

TEST_F(PartStore, PruneThatCannotListTheStoreFails) {
  if (!file_modes_bind()) GTEST_SKIP() << "file modes do not bind this process";
  make_dir(store());
  // Write and search permission without read: the folder can be entered but not listed.
  ASSERT_EQ(::chmod(store().c_str(), 0300), 0);
  auto removed = prune_parts(app.path(), {});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "readFailed");
}

} // namespace
} // namespace lunso::file_versions
