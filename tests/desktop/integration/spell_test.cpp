/*
 * Calls the two spelling commands through a headless dispatcher and checks their replies.
 * Well-formed arguments get an empty JSON array, whatever the word, text or language; malformed
 * ones get a rejection naming the argument at fault. Each test registers the commands on a harness
 * of its own, so no state passes between them.
 */
#include "desktop/integration/spell.h"

#include <gtest/gtest.h>

#include "dispatch/headless_app.h"

namespace lunso::spell {
namespace {

using shell::Json;

TEST(Spell, FindsNothingForAnyInput) {
  dispatch::Harness harness([](dispatch::Dispatcher& d) { register_commands(d); });
  const Json check_args[] = {
      {{"text", ""}, {"languages", Json::array()}},
      {{"text", "Thiss sentense is ful of mispelings"}, {"languages", {"en-US", "de"}}},
      {{"text", "\xE4\xB8\xAD\xE6\x96\x87"}, {"languages", {"xx-unknown"}}},
  };
  // `std::get` throws if the reply is a rejection, so an unknown language or an empty text must be
  // accepted, not just yield no findings.
  for (const auto& args : check_args) EXPECT_EQ(std::get<Json>(harness.call("spell_check", args)).dump(), "[]");
  EXPECT_EQ(std::get<Json>(harness.call("spell_suggest", Json{{"word", "mispeling"}, {"languages", {"en"}}})).dump(),
            "[]");
  EXPECT_EQ(std::get<Json>(harness.call("spell_suggest", Json{{"word", ""}, {"languages", Json::array()}})).dump(),
            "[]");
}

// Missing, null and wrongly typed arguments are all rejected, and one number among the languages
// spoils the whole list.
TEST(Spell, ArgumentsAreReadInOrder) {
  dispatch::Harness harness([](dispatch::Dispatcher& d) { register_commands(d); });
  struct Case {
    std::string command;
    Json args;
    std::string key;  // the argument the rejection names
  };
  const Case cases[] = {
      {"spell_check", {{"languages", {"en"}}}, "text"},
      {"spell_check", {{"text", "a"}}, "languages"},
      {"spell_check", {{"text", "a"}, {"languages", "en"}}, "languages"},
      {"spell_check", {{"text", "a"}, {"languages", {"en", 5}}}, "languages"},
      // The first argument's fault is the one reported.
      {"spell_check", {{"text", 7}, {"languages", "en"}}, "text"},
      {"spell_suggest", {{"languages", {"en"}}}, "word"},
      {"spell_suggest", {{"word", "a"}, {"languages", "en"}}, "languages"},
      {"spell_suggest", {{"word", nullptr}}, "word"},
  };
  for (const auto& c : cases) {
    auto rejection = dispatch::rejection_of(harness.call(c.command, c.args));
    // Has to end the test on failure, because the next line dereferences the rejection.
    ASSERT_TRUE(rejection.has_value()) << c.command << " " << c.args.dump();
    EXPECT_NE(rejection->find("invalid args `" + c.key + "`"), std::string::npos) << *rejection;
  }
}

} // namespace
} // namespace lunso::spell
