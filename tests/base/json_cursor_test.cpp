#include "base/json_cursor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/fd.h"
#include "base/json.h"

namespace lunso::base {
namespace {

using namespace std::string_literals;

// The cursor must take exactly the texts that the full reader takes.
bool full_reader_takes(std::string_view text) {
  return parse_strict(text, {.reject_duplicate_keys = false}).has_value();
}

// The text in a file of its own, read from the start.
base::Fd file_of(std::string_view text) {
  base::Fd fd(::memfd_create("json-cursor-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(base::write_fully(fd.get(), text.data(), text.size()).has_value());
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// The answer of the cursor over the text in memory, which must be the same when it comes from
// a file in pieces of every size from the smallest on (tokens then cross piece boundaries), and
// with the plain code where the processor has AVX2.
bool cursor_takes(std::string_view text) {
  JsonCursor in_memory(text);
  const bool taken = in_memory.finish();
  for (const bool aside : {false, true}) {
    set_aside_avx2(aside);
    for (std::size_t piece : {32, 33, 47, 65536}) {
      base::Fd fd = file_of(text);
      JsonCursor from_file(fd.get(), 128, piece);
      EXPECT_EQ(from_file.finish(), taken) << "pieces of " << piece << (aside ? " without AVX2" : "") << ": "
                                           << text.substr(0, 60);
    }
  }
  set_aside_avx2(false);
  return taken;
}

TEST(JsonCursor, TakesWhatTheFullReaderTakes) {
  const std::string cases[] = {
      // taken
      "{}", "[]", "0", "-0", "1.5e-3", "-12.0E+2", "true", "false", "null", "\"\"",
      " \t\r\n{\"a\" : [1, 2 ,{\"b\":null}] }\n",
      "\xEF\xBB\xBF{}",                             // a byte order mark
      "\"\\u0000\\\"\\\\\\/\\b\\f\\n\\r\\t\\u20AC\\ud83d\\ude00\"",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF\"",
      R"({"a":1,"a":2})",                           // a repeated key
      "99999999999999999999",                       // past 64 bits: a float
      "1e308", "1e-400", "0e99999", "-1.7976931348623157e308",
      std::string(308, '9'),
      std::string(128, '[') + std::string(128, ']'),
      std::string(40, ' ') + "[" + std::string(40, ' ') + "1" + std::string(40, ' ') + "]" + std::string(40, ' '),
      // refused
      "", "   ", "\xEF\xBB", "\xEF\xBB\xBE{}", "{} x", "1 2", "{}{}", "{}\v", "{}\0"s, "{} \0 junk"s, "\0"s,
      "[1\0,2]"s, "{\"a\":\"x\0y\"}"s, "\"a\tb\"", "\"\x1F\"", "\"\x7F\"",
      "\"\xFF\"", "\"\xE2\x82\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\x80\"", "[\xC3\xA9]",
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"\\u12G4\"", "\"\\u12\"", "\"\\x\"",
      "\"\\", "\"abc", "\"\\u",
      "1e400", "[-1e400]", "1e309", std::string(309, '9'), std::string(400, '1') + ".5",
      "01", "-", "+1", "1.", ".5", "1e", "1e+", "-x", "0x10", "1.e5", "Infinity", "NaN",
      "tru", "nul", "fals", "truex", "True", "true1", "[1x]", "[nullx]", "1\x01", "[1\x80]",
      // the double's range decided without reading the whole token again
      "1.7976931348623157e308", "17976931348623158079e289", "1.7976931348623159e308", "-1.797693134862316e308",
      "0.00001e313", "0.00001e314", "0.0000e99999", "-0.0E-99999", "1" + std::string(308, '0') + ".5",
      "2" + std::string(308, '0'), "1" + std::string(100000, '0') + "e-100000",
      "0." + std::string(100000, '0') + "1e100308", "0." + std::string(100000, '0') + "1e100310",
      "1e99999999999999999999", "1e-99999999999999999999", "0e99999999999999999999", "1e+0000000000000000000308",
      // a later piece that is not UTF-8 while containers are open
      "[" + std::string(40, ' ') + "1, \"\xFF\"]", "{\"a\":" + std::string(40, ' ') + "{\"b\":\"\xC3\"}}",
      "[[[" + std::string(60, ' ') + "\xE2\x82]]]",
      "[1,]", "{\"a\":1,}", "{,}", "[,1]", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{'a':1}", "{\"a\":1 \"b\":2}", "[1 2]",
      "[", "{", "]", "}", "[}", "{]", "{\"a\"", "{\"a\":1", "/* c */ 1", "// c\n1",
      std::string(129, '[') + std::string(129, ']'),
      std::string(100000, '['),
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(cursor_takes(text), full_reader_takes(text)) << "\"" << text.substr(0, 60) << "\"";
  }
}

// Strings are scanned sixteen and sixty-four bytes at a time, escapes found from the masks of
// backslashes: every stop and escape at every place of such steps, and where pieces of a file end.
TEST(JsonCursor, StopBytesAtEveryPlaceOfALongString) {
  const std::string stops[] = {
      "\""s, "\\n"s, "\\q"s, "\x01"s, "\xC3\xA9"s, "\xC3"s, "\xF0\x9F\x98\x80"s, "\xED\xA0\x80"s, "\0"s,
      "\\\\"s, "\\\\\\\""s, "\\\\\\"s, "\\\\\\\\\\"s, "\\\\\""s, "\\u00e9"s, "\\u00G9"s, "\\ud83d\\ude00"s,
      "\\ud83d"s, "\\ude00"s, "\\ud83d\\n"s, "\\"s,
  };
  for (std::size_t length : {0, 1, 5, 15, 16, 17, 31, 47, 62, 63, 64, 65, 66, 70, 127, 128, 129, 140}) {
    for (const std::string& stop : stops) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text = "[\"" + std::string(at, 'x') + stop + std::string(length - at, 'y') + "\"]";
        ASSERT_EQ(cursor_takes(text), full_reader_takes(text)) << length << " " << at << " " << text;
      }
    }
  }
  // Every byte behind a backslash, in the first sixteen bytes and across a block of 64.
  for (int letter = 0; letter < 256; ++letter) {
    for (std::size_t at : {0, 30, 62, 63, 64, 100}) {
      const std::string text = "[\"" + std::string(at, 'x') + "\\" + static_cast<char>(letter) + "0041" +
                               std::string(100, 'y') + "\"]";
      ASSERT_EQ(cursor_takes(text), full_reader_takes(text)) << letter << " at " << at;
    }
  }
}

// A value copied out, or a key, longer than its bound is checked to its end but not kept.
TEST(JsonCursor, LongValuesAndKeysAreNotKept) {
  const std::string big = "{\"a\":[\"" + std::string(300000, 'x') + "\"],\"b\":1}";
  const std::string long_key = "{\"" + std::string(JsonCursor::kMaxKey + 10, 'k') + "\":1,\"b\":2}";
  for (std::size_t piece : {0, 32, 4096}) {
    SCOPED_TRACE(piece);
    base::Fd fd = file_of(big);
    JsonCursor cursor = piece == 0 ? JsonCursor(big) : JsonCursor(fd.get(), 128, piece);
    std::string key;
    std::string raw = "old";
    ASSERT_TRUE(cursor.enter_object());
    ASSERT_TRUE(cursor.next_member(key));
    ASSERT_TRUE(cursor.skip(&raw, 1000));
    EXPECT_TRUE(cursor.cut());
    EXPECT_EQ(raw, "");
    EXPECT_LT(raw.capacity(), 1000u);
    ASSERT_TRUE(cursor.next_member(key));
    EXPECT_EQ(key, "b");
    ASSERT_TRUE(cursor.skip(&raw, 1000));
    EXPECT_FALSE(cursor.cut());
    EXPECT_EQ(raw, "1");
    EXPECT_TRUE(cursor.finish());

    base::Fd key_fd = file_of(long_key);
    JsonCursor keys = piece == 0 ? JsonCursor(long_key) : JsonCursor(key_fd.get(), 128, piece);
    ASSERT_TRUE(keys.enter_object());
    ASSERT_TRUE(keys.next_member(key));
    EXPECT_TRUE(keys.cut());
    EXPECT_EQ(key.size(), JsonCursor::kMaxKey);
    ASSERT_TRUE(keys.skip());
    ASSERT_TRUE(keys.next_member(key));
    EXPECT_FALSE(keys.cut());
    EXPECT_EQ(key, "b");
    ASSERT_TRUE(keys.skip());
    EXPECT_TRUE(keys.finish());
  }
  // Exactly as long as the bound is kept; a damaged value past it still fails the walk.
  JsonCursor exact(R"({"a":"xy"})");
  std::string key;
  std::string raw;
  ASSERT_TRUE(exact.enter_object());
  ASSERT_TRUE(exact.next_member(key));
  ASSERT_TRUE(exact.skip(&raw, 4));
  EXPECT_EQ(raw, "\"xy\"");
  EXPECT_FALSE(exact.cut());
  JsonCursor damaged("[\"" + std::string(5000, 'x') + "\",tru]");
  EXPECT_FALSE(damaged.skip(&raw, 100));
  EXPECT_FALSE(damaged.finish());
}

// Random damage to a document with every kind of value: each result the same as the full reader's.
TEST(JsonCursor, DamagedDocumentsAsTheFullReader) {
  const std::string seed = "\xEF\xBB\xBF{\n  \"projects\": {\n    \"/home/u/p\": {\"mcpServers\": {\"x\": {\"args\": [\"-v\", 1.5e3, -0, "
                           "true, false, null]}}, \"history\": [\"caf\xC3\xA9\", \"\\ud83d\\ude00\\n\", 12345678901234567890]},\n"
                           "    \"/w\": {}\n  },\n  \"mcpServers\": {}, \"n\": [[[]], {}, \"\\u00e9\\\"\"]\n}\n";
  ASSERT_TRUE(full_reader_takes(seed));
  ASSERT_TRUE(cursor_takes(seed));
  const char bytes[] = {'{', '}', '[', ']', '"', '\\', ',', ':', '0', '-', 'e', '.', 'u', 'n', ' ', '\n', '\0', '\x1F',
                        '\x80', '\xC3', '\xED', '\xEF', '\xFF', 'x'};
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    const int changes = 1 + static_cast<int>(next() % 3);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = bytes[next() % sizeof bytes]; break;
        case 1: text.erase(at, 1 + next() % 4); break;
        default: text.insert(at, 1, bytes[next() % sizeof bytes]); break;
      }
      if (text.empty()) text = "x";
    }
    const bool expected = full_reader_takes(text);
    taken += expected;
    ASSERT_EQ(cursor_takes(text), expected) << "round " << round << ": " << text;
  }
  // Both outcomes occur often enough to mean something.
  EXPECT_GT(taken, 1000);
  EXPECT_LT(taken, 19000);
}

TEST(JsonCursor, KeysAndRawValues) {
  const std::string text = R"( { "a\u0062" : [1, {"x": 2}] , "c\"d": {"e": "f", "g": {"h": []}}, "i" : 3 } )";
  for (std::size_t piece : {0, 32, 33, 40}) {
    base::Fd fd = file_of(text);
    JsonCursor cursor = piece == 0 ? JsonCursor(text) : JsonCursor(fd.get(), 128, piece);
    std::string key;
    std::vector<std::string> seen;
    ASSERT_EQ(cursor.peek(), JsonCursor::Kind::Object);
    ASSERT_TRUE(cursor.enter_object());
    while (cursor.next_member(key)) {
      std::string raw;
      if (key == "c\"d") {
        ASSERT_EQ(cursor.peek(), JsonCursor::Kind::Object);
        ASSERT_TRUE(cursor.enter_object());
        ASSERT_TRUE(cursor.next_member(key));
        EXPECT_EQ(key, "e");
        ASSERT_TRUE(cursor.skip(&raw));
        EXPECT_EQ(raw, "\"f\"");
        // The rest of this object is left to finish().
        break;
      }
      ASSERT_TRUE(cursor.skip(&raw));
      seen.push_back(key + "=" + raw);
    }
    EXPECT_TRUE(cursor.finish()) << piece;
    EXPECT_EQ(seen, (std::vector<std::string>{"ab=[1, {\"x\": 2}]"})) << piece;
  }

  // A second value at the top, and a damaged part after the ones read, fail the walk.
  std::string key;
  JsonCursor twice("{} {}");
  EXPECT_TRUE(twice.enter_object());
  EXPECT_FALSE(twice.next_member(key));
  EXPECT_FALSE(twice.finish());
  JsonCursor damaged(R"({"a":1,"b":[1,,2]})");
  ASSERT_TRUE(damaged.enter_object());
  ASSERT_TRUE(damaged.next_member(key));
  ASSERT_TRUE(damaged.skip());
  EXPECT_FALSE(damaged.finish());
}

} // namespace
} // namespace lunso::base
