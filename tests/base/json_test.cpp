/*
 * Checks the strict JSON reader, the writer and the typed getters, first against fixed tables and
 * then against nlohmann's answers for random input. The tables hold the rules that go beyond plain
 * parsing: duplicate keys, the nesting limit, short error messages and the replacement of invalid
 * UTF-8. The random part makes a value, writes it as text, and reads that text back either whole
 * or with one byte changed, with nlohmann deciding what is right. Reader tests often compare
 * through dump_json, so a fault in the writer can show up there too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace lunso::base {
namespace {

using namespace std::string_literals;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A depth of 2 gives {"a":{"a":1}}. The number in the middle is no container and adds no level, so
// depth is exactly the count of open braces.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

TEST(ParseStrict, AcceptsAndKeepsKeyOrder) {
  struct Case { std::string text; std::string compact; };
  // The keys of the first row are out of alphabetical order, so a reader that sorted them would
  // give a, b, c and fail.
  const Case cases[] = {
      {R"({"b":1,"a":2,"c":{"z":true,"y":null}})", R"({"b":1,"a":2,"c":{"z":true,"y":null}})"},
      {" \t\r\n[1, -2, 3.5, \"x\"] \n", R"([1,-2,3.5,"x"])"},
      {"\"\\u0000\"", "\"\\u0000\""},         // an escaped NUL is a valid character
      {"\"\\u20ac\"", "\"\xE2\x82\xAC\""},
      {R"("a\/b\b\f\n\r\t\"\\")", R"("a/b\b\f\n\r\t\"\\")"},  // every short escape
      {"{}", "{}"},
      {"0", "0"},
      {"99999999999999999999", "1e+20"},       // past 64 bits it becomes a float
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(dump_json(*parsed), c.compact) << c.text;
  }
}

TEST(ParseStrict, Refuses) {
  struct Case { std::string name; std::string text; std::string error_part; };
  // Texts with a raw NUL carry the s suffix, which passes on the full length of the literal.
  // Without it the string would end at the first NUL, and the "raw NUL after" row would test a
  // plain "{}".
  const Case cases[] = {
      {"empty", "", "unexpected end of input"},
      {"spaces only", "  ", "unexpected end of input"},
      {"trailing text", "{} x", "expected end of input"},
      {"second value", "1 2", "expected end of input"},
      {"vertical tab after", "{}\v", ""},
      {"form feed after", "{}\f", ""},
      {"raw NUL inside", "{\"a\":\"x\0y\"}"s, "control character"},
      {"raw NUL after", "{}\0"s, "NUL byte"},
      {"raw NUL then text", "{} \0 junk"s, "NUL byte"},
      {"raw NUL ends a number", "12\0 3"s, "NUL byte"},
      {"raw NUL alone", "\0"s, "unexpected end of input"},
      {"raw NUL inside array", "[1\0,2]"s, ""},
      {"invalid UTF-8 in string", "\"\xFF\"", "UTF-8"},
      {"cut UTF-8 in string", "\"\xE2\x82\"", "UTF-8"},
      {"lone surrogate escape", "\"\\ud800\"", "surrogate"},
      {"duplicate key", R"({"a":1,"a":2})", "duplicate key \"a\""},
      {"duplicate deep", R"({"x":[{"k":1,"j":2,"k":3}]})", "duplicate key \"k\""},
      {"huge number", "1e400", "overflow"},
      {"huge negative number", "[-1e400]", "overflow"},
      {"comment", "/* c */ 1", ""},
      {"single quotes", "{'a':1}", ""},
      {"trailing comma", "[1,]", ""},
      {"NaN", "NaN", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    // Only a part of the message is compared, so the rest of its wording may change. It must still
    // fit on one line and come without the exception prefix of nlohmann.
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << c.name;
  }
}

TEST(ParseStrict, SameKeyInSiblingObjectsIsNoDuplicate) {
  // Keys count per object. In the last element "a" appears inside the object under "b" and again
  // after that object closes, so the reader must return to the outer object's own set of keys.
  auto parsed = parse_strict(R"([{"a":1},{"a":2},{"b":{"a":3},"a":4}])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
}

TEST(ParseStrict, DuplicatesAllowedWhenAskedKeepLastValueInFirstPlace) {
  auto parsed = parse_strict(R"({"a":1,"b":2,"a":3})", {.reject_duplicate_keys = false});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(dump_json(*parsed), R"({"a":3,"b":2})");
}

TEST(ParseStrict, DepthLimit) {
  struct Case { std::string text; std::size_t limit; bool ok; };
  // The limit counts containers open at once: [{"a":[1]}] has three, so it passes at 3 and fails
  // at 2. A bare number opens none and passes at 0, where even "[]" is refused.
  const Case cases[] = {
      {nested_arrays(128), 128, true},
      {nested_arrays(129), 128, false},
      {nested_objects(128), 128, true},
      {nested_objects(129), 128, false},
      {"[{\"a\":[1]}]", 3, true},
      {"[{\"a\":[1]}]", 2, false},
      {"1", 0, true},
      {"[]", 0, false},
      {nested_arrays(100000), 128, false},  // must not exhaust the stack or memory
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text, {.max_depth = c.limit});
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text.substr(0, 40) << " limit " << c.limit;
    // The error may be read only when there is no value; a text taken by mistake has already
    // failed the check above.
    if (!c.ok && !parsed) {
      EXPECT_NE(parsed.error().find("nesting"), std::string::npos) << parsed.error();
    }
  }
}

TEST(ParseStrict, LongInputs) {
  const std::string big_string = "\"" + std::string(1 << 20, 'x') + "\"";
  auto a = parse_strict(big_string);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->get_ref<const std::string&>().size(), 1u << 20);

  std::string many_keys = "{";
  // The object is left without its closing brace, so the same text can be finished twice: once as
  // it is, and once with the last key, k19999, repeated after 20000 different ones.
  for (int i = 0; i < 20000; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  auto b = parse_strict(many_keys + "}");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->size(), 20000u);
  auto c = parse_strict(many_keys + ",\"k19999\":0}");
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().find("duplicate key \"k19999\""), std::string::npos);

  // A long duplicate key is reported without echoing it.
  const std::string long_key = std::string(1000, 'q');
  auto d = parse_strict("{\"" + long_key + "\":1,\"" + long_key + "\":2}");
  ASSERT_FALSE(d.has_value());
  EXPECT_LT(d.error().size(), 100u);

  // Where a long token fails, the message quotes only its start.
  const std::string mb(1 << 20, 'x');
  // Three faults beside a run of 1048576 letters: a bad byte at the end of a string, a bare word
  // in an array, and a raw line break in a key. Each message must quote something and still stay
  // under 300 bytes.
  for (const std::string& text : {"\"" + mb + "\xFF\"", "[" + mb + "]", "{\"" + mb + "\n\":1}"}) {
    auto e = parse_strict(text);
    ASSERT_FALSE(e.has_value());
    EXPECT_LT(e.error().size(), 300u) << e.error().substr(0, 300);
    EXPECT_NE(e.error().find("last read: '"), std::string::npos) << e.error().substr(0, 250);
  }
}

TEST(DumpJson, InvalidUtf8IsReplacedPerMaximalSubpart) {
  struct Case { std::string raw; std::string written; };
  // A lead byte with the valid bytes after it counts as one bad part, so the cut E2 82 gives one
  // replacement. C0 can start nothing, and A0 may not follow ED, so there each byte is replaced
  // alone. Some literals are split in two because a hex escape would otherwise take a following
  // "b" or "A" as another digit.
  const Case cases[] = {
      {"ok", "\"ok\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xFF\xFE", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},               // two bad bytes, two replacements
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},                          // one cut sequence, one replacement
      {"\xE2\x82" "A", "\"\xEF\xBF\xBD" "A\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is three subparts
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},              // overlong
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"x\0y"s, "\"x\\u0000y\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.raw)), c.written) << c.written;
}

TEST(DumpJson, SanitisesKeysAndNestedValuesAndKeepsOrder) {
  Json value = Json::object();
  value["z"] = 1;
  value["k\xFF"] = Json::array({"ok", "bad\xC3"});
  value["a"] = Json::object({{"inner", "\xE0\x80"}});
  // Keys are repaired like values. E0 80 gives two replacements, because 80 is not allowed as the
  // second byte after E0.
  EXPECT_EQ(dump_json(value),
            "{\"z\":1,\"k\xEF\xBF\xBD\":[\"ok\",\"bad\xEF\xBF\xBD\"],\"a\":{\"inner\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}}");
  EXPECT_EQ(dump_json_pretty(Json::object({{"a", "\xFF"}})), "{\n  \"a\": \"\xEF\xBF\xBD\"\n}");
}

TEST(DumpJson, NonFiniteNumbersBecomeNull) {
  EXPECT_EQ(dump_json(Json::array({std::numeric_limits<double>::infinity(), std::nan("")})), "[null,null]");
}

// The program reads and writes JSON with its own quick paths for the common shapes; what they give
// must be what nlohmann itself gives, for every value and text. Values and texts are made at
// random from pieces chosen to hit every escape, at every place within the eight-byte steps.
class Differential : public ::testing::Test {
 protected:
  // Both the same value: the same types (an unsigned and a signed 1 differ), keys in the same order.
  static bool same(const Json& a, const Json& b) {
    // The types are compared first because nlohmann's own equality calls a signed 1 and an
    // unsigned 1 equal.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
      case Json::value_t::number_float: {
        const double x = a.get<double>(), y = b.get<double>();
        // Comparing the bits tells 0.0 from -0.0, which == would not. Two NaNs count as the same
        // whatever their bits.
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
      }
      case Json::value_t::array:
      case Json::value_t::object: {
        if (a.size() != b.size()) return false;
        // Only i is checked against its end; j stays in range because the sizes were found equal
        // above. The key is read for objects alone, since nlohmann throws when an array iterator
        // is asked for one.
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
          if (a.is_object() && i.key() != j.key()) return false;
          if (!same(*i, *j)) return false;
        }
        return true;
      }
      default:
        return a == b;
    }
  }

  std::string text() {
    // Every piece is valid UTF-8, which matters because v.dump() throws on invalid bytes. Their
    // lengths run from 1 to 16 bytes, so the characters to escape land at changing offsets.
    static const std::vector<std::string> pieces = {
        "a", "plain words ", "0123456789abcdef", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f",
        "\x7f", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\xE2\x80\xA8", "\xEF\xBF\xBF", "u00",
        std::string(1, '\0')};
    std::string out;
    const int count = pick(12);
    for (int i = 0; i < count; ++i) out += pieces[pick(pieces.size())];
    return out;
  }

  Json value(int depth = 0) {
    // Below depth 4 the draw is 0 to 10: 8 makes an array, 9 and 10 an object. At depth 4 it is 0
    // to 7, which are plain values only, and so the recursion ends.
    switch (pick(depth < 4 ? 11 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(m_random()) * (pick(2) ? 1 : -1);
      case 3: return static_cast<std::uint64_t>(m_random()) << pick(33);
      case 4: {
        static const double floats[] = {0.0, -0.0, 0.1, 1.0, -2.5, 1e300, 1e-300, 123456789.125,
                                        std::numeric_limits<double>::infinity(), std::nan("")};
        return floats[pick(std::size(floats))];
      }
      // The smallest signed value is a case of its own: its magnitude, 2 to the power 63, does not
      // fit the signed type, so a writer cannot simply negate it.
      case 5: return std::numeric_limits<std::int64_t>::min();
      case 6: return std::numeric_limits<std::uint64_t>::max();
      case 7: return text();
      case 8: {
        Json out = Json::array();
        for (int i = pick(5); i > 0; --i) out.push_back(value(depth + 1));
        return out;
      }
      default: {
        Json out = Json::object();
        // The same key may be drawn twice. The assignment then replaces the earlier value, so the
        // object has fewer members than drawn but never a duplicate.
        for (int i = pick(5); i > 0; --i) out[text()] = value(depth + 1);
        return out;
      }
    }
  }

  // Gives 0 to n - 1; n must not be zero, as it is the divisor.
  int pick(std::size_t n) { return static_cast<int>(m_random() % n); }
  // The seed is fixed and each test gets a fresh fixture, so a failure repeats on the next run.
  // Adding or removing one draw changes all values after it.
  std::mt19937_64 m_random{20240611};
};

TEST_F(Differential, DumpJsonWritesWhatNlohmannWrites) {
  for (int i = 0; i < 3000; ++i) {
    const Json v = value();
    EXPECT_EQ(dump_json(v), v.dump()) << v.dump();
  }
  // Every escape at every offset within a word and across its end.
  for (char c : "\"\\\b\f\n\r\t\x01\x1f\x7f"s) {
    for (std::size_t at = 0; at < 20; ++at) {
      // With 24 letters and 20 places, the character falls on both sides of the word boundaries at
      // 8 and 16. The byte 0x7f is in the list though it is written as it stands, to check that it
      // is not escaped.
      std::string s(24, 'a');
      s[at] = c;
      EXPECT_EQ(dump_json(Json(s)), Json(s).dump()) << int(c) << " at " << at;
    }
  }
}

TEST_F(Differential, ParseStrictReadsWhatNlohmannReads) {
  for (int i = 0; i < 3000; ++i) {
    const Json v = value();
    // Compact, indented, and with every non-ASCII character as a "\u" escape.
    for (const std::string& text : {v.dump(), v.dump(1, '\t'), v.dump(-1, ' ', true)}) {
      auto parsed = parse_strict(text);
      ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
      // The result is compared with nlohmann's reading of the text, not with v, because writing
      // loses detail: NaN comes back as null, and a signed 5 comes back as an unsigned one.
      EXPECT_TRUE(same(*parsed, Json::parse(text))) << text;
    }
  }
}

// Texts a byte away from valid ones: refused exactly when nlohmann refuses them (or for a key
// given twice, which only the program refuses), read the same otherwise.
TEST_F(Differential, ParseStrictRefusesWhatNlohmannRefuses) {
  static const std::string bytes = "{}[]:,\"\\/ubfnrt0123456789.eE+-x \t\n\r\x01\x80\xC3\xFF";
  for (int i = 0; i < 6000; ++i) {
    std::string text = value().dump();
    if (text.empty()) continue;
    const std::size_t at = pick(text.size());
    // One byte is replaced, removed or inserted. An insertion goes before an existing byte, so
    // nothing is ever added after the last one.
    switch (pick(3)) {
      case 0: text[at] = bytes[pick(bytes.size())]; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, bytes[pick(bytes.size())]); break;
    }
    if (text.find('\0') != std::string::npos) continue;  // the NUL rules have their own table
    auto parsed = parse_strict(text);
    if (!Json::accept(text)) {
      EXPECT_FALSE(parsed.has_value()) << text;
    } else if (parsed) {
      EXPECT_TRUE(same(*parsed, Json::parse(text))) << text;
    } else {
      // A duplicate key is the one reason to refuse what nlohmann accepts. Removing a letter can
      // make one: {"a":1,"aa":2} becomes {"a":1,"a":2}. With duplicates allowed, the same text
      // must then read as nlohmann reads it.
      EXPECT_NE(parsed.error().find("duplicate key"), std::string::npos) << text << ": " << parsed.error();
      auto allowed = parse_strict(text, {.reject_duplicate_keys = false});
      ASSERT_TRUE(allowed.has_value()) << text;
      EXPECT_TRUE(same(*allowed, Json::parse(text))) << text << " read with the key given twice";
    }
  }
}

TEST(TypedGetters, Table) {
  auto parsed = parse_strict(R"({"s":"text","b":true,"i":-5,"u":7,"f":1.5,"whole_float":2.0,
                                 "big":18446744073709551615,"n":null,"o":{},"a":[]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Json& v = *parsed;

  EXPECT_EQ(get_string(v, "s"), "text");
  EXPECT_EQ(get_string(v, "b"), std::nullopt);
  EXPECT_EQ(get_string(v, "n"), std::nullopt);
  EXPECT_EQ(get_string(v, "missing"), std::nullopt);

  EXPECT_EQ(get_bool(v, "b"), true);
  EXPECT_EQ(get_bool(v, "i"), std::nullopt);

  // Integers are given only when stored as integers and in range: 2.0 stays a float and is
  // refused, and 18446744073709551615 is too large for the signed getter but not for the unsigned
  // one. The double getter below does take integers.
  EXPECT_EQ(get_int(v, "i"), -5);
  EXPECT_EQ(get_int(v, "u"), 7);
  EXPECT_EQ(get_int(v, "f"), std::nullopt);
  EXPECT_EQ(get_int(v, "whole_float"), std::nullopt);
  EXPECT_EQ(get_int(v, "big"), std::nullopt);
  EXPECT_EQ(get_int(v, "s"), std::nullopt);

  EXPECT_EQ(get_uint(v, "u"), 7u);
  EXPECT_EQ(get_uint(v, "big"), 18446744073709551615u);
  EXPECT_EQ(get_uint(v, "i"), std::nullopt);
  EXPECT_EQ(get_uint(v, "f"), std::nullopt);

  EXPECT_EQ(get_double(v, "f"), 1.5);
  EXPECT_EQ(get_double(v, "i"), -5.0);
  EXPECT_EQ(get_double(v, "b"), std::nullopt);

  EXPECT_NE(find_member(v, "o"), nullptr);
  EXPECT_EQ(find_member(v, "O"), nullptr);
  EXPECT_EQ(find_member(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(get_string(Json("s"), "s"), std::nullopt);  // not an object
  EXPECT_EQ(get_string(Json(), "s"), std::nullopt);

  // Values made in code: a negative signed integer is no unsigned one.
  EXPECT_EQ(as_uint(Json(-1)), std::nullopt);
  EXPECT_EQ(as_uint(Json(3)), 3u);
  // How a number is stored does not decide alone: an unsigned 3 fits the signed range and is
  // given.
  EXPECT_EQ(as_int(Json(3u)), 3);
}

TEST(TypedGetters, KeysWithNulAndInvalidBytes) {
  Json v = Json::object();
  // This key and "a" differ only from the NUL on, so a lookup that stopped there would confuse the
  // two. The s suffix keeps all three bytes.
  v["a\0b"s] = "nul";
  v["a"] = "plain";
  EXPECT_EQ(get_string(v, "a\0b"s), "nul");
  EXPECT_EQ(get_string(v, "a"), "plain");
  EXPECT_EQ(get_string(v, "a\xFF"), std::nullopt);
}

} // namespace
} // namespace lunso::base
