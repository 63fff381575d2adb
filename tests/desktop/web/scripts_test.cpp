// The page scripts as a tab gets them: labels as string literals, placeholders filled in one
// pass, the bundle's parts and their order, and the reserved addresses they write.
#include "desktop/web/scripts.h"

#include <gtest/gtest.h>

#include <regex>

#include "desktop/web/channel.h"

using namespace lunso;
using namespace lunso::web;

namespace {

// A fixed value lets the tests spell out the exact text the scripts must contain.
const std::string kScriptNonce = "00112233445566778899aabbccddeeff";

TEST(Quoted, JsonStringLiterals) {
  struct Case {
    std::string text;
    std::string literal;
  } cases[] = {
      {"", R"("")"},
      {"Ask", R"("Ask")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {"</script>", R"("</script>")"},
      {"\xC3\xA4", "\"\xC3\xA4\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::quoted(c.text), c.literal);
}

TEST(Filling, OnePassNeverRereadsWhatWasPutIn) {
  Fills values;
  values.emplace_back("__A__", "__B__");
  values.emplace_back("__B__", "b");
  // "__A____B__" holds two adjacent placeholders and gives "__B__" followed by "b". The "__B__"
  // that came from a value stays, and "_A__" lacks an underscore, so it is no placeholder.
  EXPECT_EQ(fill_in("x __A__ __B__ __A____B__ _A__", values), "x __B__ b __B__b _A__");

  // An ask label holding another placeholder arrives as its own text.
  std::string menu = menu_script("__COPY__", "copy \"me\"", "", kScriptNonce);
  EXPECT_NE(menu.find(R"(var ASK = "__COPY__";)"), std::string::npos);
  EXPECT_NE(menu.find(R"(var COPY = "copy \"me\"";)"), std::string::npos);
  EXPECT_NE(menu.find(R"(var BOOKMARK = "";)"), std::string::npos);
}

// The scripts of a bundle, told apart by their guards.
std::vector<std::string> parts_of(const std::string& bundle) {
  // Splits the bundle at the end of each script plus the ";" line that joins it to the next, and
  // names each part by the first guard found in it. The separator is 8 characters long, hence the
  // step below. A bundle ending in a separator would yield an extra "other" part and fail the
  // comparison.
  std::vector<std::string> out;
  std::regex guard(R"(window\.__lunso(Ask|Menu|Focus|Bookmark)\b)");
  std::size_t start = 0;
  while (true) {
    std::size_t end = bundle.find("})();\n;\n", start);
    std::string part = bundle.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch m;
    out.push_back(std::regex_search(part, m, guard) ? m[1].str() : "other");
    if (end == std::string::npos) break;
    start = end + 8;
  }
  return out;
}

TEST(Bundle, PartsFollowTheLabels) {
  using V = std::vector<std::string>;
  // For the ask and bookmark labels an empty string still brings the part in; only an absent one
  // leaves it out. The copy label alone adds nothing. Menu follows Ask or Bookmark, and Focus is
  // dropped when focus is watched otherwise, which can leave no bundle at all.
  struct Case {
    Labels labels;
    bool watches_focus;
    std::optional<V> parts;
  } cases[] = {
      {{"", std::nullopt, std::nullopt}, false, V{"Focus"}},
      {{"Copy", std::nullopt, std::nullopt}, false, V{"Focus"}},
      {{"", std::string("Ask"), std::nullopt}, false, V{"Ask", "Menu", "Focus"}},
      {{"Copy", std::string(""), std::nullopt}, false, V{"Ask", "Menu", "Focus"}},
      {{"Copy", std::nullopt, std::string("")}, false, V{"Bookmark", "Menu", "Focus"}},
      {{"Copy", std::string("Ask"), std::string("Mark")}, false, V{"Ask", "Bookmark", "Menu", "Focus"}},
      {{"Copy", std::nullopt, std::nullopt}, true, std::nullopt},
      {{"", std::string("Ask"), std::nullopt}, true, V{"Ask", "Menu"}},
  };
  for (const auto& c : cases) {
    auto bundle = page_scripts(c.labels, c.watches_focus, kScriptNonce);
    // Has to be fatal: c.parts is dereferenced below whenever a bundle came back.
    ASSERT_EQ(bundle.has_value(), c.parts.has_value());
    if (!bundle) continue;
    EXPECT_EQ(parts_of(*bundle), *c.parts) << *bundle;
    // Nothing is left unfilled.
    EXPECT_FALSE(std::regex_search(*bundle, std::regex("__[A-Z]+__"))) << *bundle;
  }
}

TEST(Bundle, TheScriptsWriteTheAddressesTheChannelReads) {
  auto bundle = page_scripts({"Copy", std::string("Ask"), std::string("Mark")}, false, kScriptNonce);
  ASSERT_TRUE(bundle);
  const std::string quoted_nonce = "\"" + kScriptNonce + "\"";
  // The match is on the source expression, not on a finished address, so spelling the
  // concatenation differently in a script fails here too. Ask and bookmark end in '/#', while the
  // focus address ends in '/'.
  EXPECT_NE(bundle->find("'https://" + std::string(kAskHost) + "/' + " + quoted_nonce + " + '/#'"), std::string::npos);
  EXPECT_NE(bundle->find("'https://" + std::string(kBookmarkHost) + "/' + " + quoted_nonce + " + '/#'"), std::string::npos);
  EXPECT_NE(bundle->find("'https://" + std::string(kFocusHost) + "/' + " + quoted_nonce + " + '/'"), std::string::npos);
  // Every built-in script is one self-running function, and none uses what some pages refuse.
  for (std::string_view script : {ask_script(), menu_script_text(), focus_script(), bookmark_script()}) {
    std::string text(script);
    EXPECT_NE(text.find("(function () {"), std::string::npos);
    // parts_of relies on this ending to find where one script stops.
    EXPECT_TRUE(text.ends_with("})();\n"));
    for (const char* banned : {"setTimeout", "setInterval", "innerHTML", "outerHTML", "insertAdjacentHTML",
                               "createElement('style')", "createElement('button')"}) {
      EXPECT_EQ(text.find(banned), std::string::npos) << banned;
    }
  }
}

} // namespace
