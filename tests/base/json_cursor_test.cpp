#include "base/json_cursor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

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
// a file in pieces of every size from the smallest on (tokens then cross piece boundaries).
bool cursor_takes(std::string_view text) {
  JsonCursor in_memory(text);
  const bool taken = in_memory.finish();
  for (std::size_t piece : {32, 33, 47, 65536}) {
    base::Fd fd = file_of(text);
    JsonCursor from_file(fd.get(), 128, piece);
    EXPECT_EQ(from_file.finish(), taken) << "pieces of " << piece << ": " << text.substr(0, 60);
  }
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
      "tru", "nul", "fals", "truex", "True",
      "[1,]", "{\"a\":1,}", "{,}", "[,1]", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{'a':1}", "{\"a\":1 \"b\":2}", "[1 2]",
      "[", "{", "]", "}", "[}", "{]", "{\"a\"", "{\"a\":1", "/* c */ 1", "// c\n1",
      std::string(129, '[') + std::string(129, ']'),
      std::string(100000, '['),
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(cursor_takes(text), full_reader_takes(text)) << "\"" << text.substr(0, 60) << "\"";
  }
}

// Long runs cross the sixteen-byte steps at every offset, with the stop byte at each place.
TEST(JsonCursor, StopBytesAtEveryPlaceOfALongString) {
  for (std::size_t length = 0; length < 40; ++length) {
    for (const std::string& stop : {"\""s, "\\n"s, "\\q"s, "\x01"s, "\xC3\xA9"s, "\xC3"s, "\0"s}) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text = "[\"" + std::string(at, 'x') + stop + std::string(length - at, 'y') + "\"]";
        EXPECT_EQ(cursor_takes(text), full_reader_takes(text)) << length << " " << at;
      }
    }
  }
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
