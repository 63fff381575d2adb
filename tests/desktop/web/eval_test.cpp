// Script evaluation in a tab: the function body, reading the engine's answer, and the wait.
#include "desktop/web/eval.h"

#include <gtest/gtest.h>

#include "base/json.h"

#include "desktop/web/fake_tab_host.h"

using namespace lunso;
using namespace lunso::web;
using namespace std::chrono_literals;
using web::testing::FakeHost;

namespace {

// The line break before the closing bracket ends a trailing // comment, which would otherwise
// swallow the bracket. An undefined value is turned into null, since JSON.stringify gives no text
// for it. The results that are not text act as marks for outcome_of: 0 for text over 67108864
// characters, false for anything else that is not a string.
TEST(Evaluation, TheFunctionBody) {
  EXPECT_EQ(eval_body("1 // note"), "const v = await (\n1 // note\n);\nconst t = JSON.stringify(v === undefined ? null : v);\n"
                                    "return typeof t === 'string' ? (t.length > 67108864 ? 0 : t) : t === undefined ? t : false;");
}

TEST(Evaluation, DecodingTheAnswer) {
  using K = Returned::Kind;
  // Wraps a message as the failed form of decode's result, so that values and errors fit in one
  // table.
  auto fails = [](std::string m) { return std::expected<Json, std::string>(std::unexpected(std::move(m))); };
  // One level more than the reader accepts; deep_ok below sits exactly on the limit of 128.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  struct Case {
    Outcome outcome;
    std::expected<Json, std::string> value;
  } cases[] = {
      {std::unexpected(std::string("Error: boom")), fails("Error: boom")},
      {std::unexpected(std::string(" spaced out ")), fails(" spaced out ")},
      {std::unexpected(std::string("")), fails("scriptFailed")},
      {std::unexpected(std::string(" \n\t")), fails("scriptFailed")},
      {Returned{K::Nothing, {}}, Json(nullptr)},
      {Returned{K::Other, {}}, fails("notJson")},
      {Returned{K::Text, R"({"a":[1,"x"]})"}, Json{{"a", {1, "x"}}}},
      {Returned{K::Text, " 42 \n"}, Json(42)},
      {Returned{K::Text, "\"text\""}, Json("text")},
      {Returned{K::Text, deep_ok}, lunso::base::parse_strict(deep_ok, {false, 128})},
  };
  // An engine's error passes through unchanged, outer spaces included; only an empty or blank one
  // is replaced by scriptFailed. No value at all reads as null, while a value that is not text is
  // notJson.
  for (const auto& c : cases) EXPECT_EQ(decode(c.outcome), c.value);
  // Read errors are the reader's own words.
  for (const std::string& bad : std::vector<std::string>{"1 2", "{", "", "nope", deep}) {
    auto got = decode(Returned{K::Text, bad});
    // error() may be read only when there is no value, so the test has to stop here otherwise.
    ASSERT_FALSE(got) << bad;
    EXPECT_FALSE(got.error().empty());
  }
  // A duplicate key is no error here.
  EXPECT_EQ(decode(Returned{K::Text, R"({"a":1,"a":2})"}), Json({{"a", 2}}));
}

// A page's text may hold half of a character (a script cut an emoji in two): that half reads as
// U+FFFD, whole pairs and escaped backslashes stay as they are.
TEST(Evaluation, HalfACharacterReadsAsTheReplacementCharacter) {
  using K = Returned::Kind;
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    Json value;
  } cases[] = {
      {R"("Smile \ud83d")", "Smile " + fffd},
      {R"("\ude00 end")", fffd + " end"},
      {R"(["\ud83d\ude00", "\ud83d\ud83d\ude00", "\ude00\ud83d"])",
       Json::array({"\xF0\x9F\x98\x80", fffd + "\xF0\x9F\x98\x80", fffd + fffd})},
      {R"("\\ud83d \\\ud83d")", "\\ud83d \\" + fffd},
      {R"({"k\uD800": "\uDBFF\u0041"})", Json{{"k" + fffd, fffd + "A"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(Returned{K::Text, c.text}), c.value) << c.text;
  // None means that nothing had to be replaced: here one string holds a whole pair and the other
  // only an escaped backslash followed by letters.
  EXPECT_EQ(without_lone_surrogates(R"(["\ud83d\ude00", "\\ud800"])"), std::nullopt);
}

TEST(Evaluation, TheShellsResultAsAnOutcome) {
  using V = shell::EvalValue;
  // An EvalValue without contents stands for a script that gave no value, which decode turns into
  // null.
  EXPECT_EQ(outcome_of(V{})->kind, Returned::Kind::Nothing);
  EXPECT_EQ(outcome_of(V{V::Kind::Text, "[1]"})->text, "[1]");
  // Any other value is never read: a page could make it as large as it likes.
  EXPECT_EQ(outcome_of(V{V::Kind::Json, "3"})->kind, Returned::Kind::Other);
  EXPECT_EQ(outcome_of(V{V::Kind::Json, "{}"})->kind, Returned::Kind::Other);
  EXPECT_EQ(outcome_of(V{V::Kind::Json, "false"})->kind, Returned::Kind::Other);
  // The number 0 is the mark that eval_body returns for text over its limit, so it alone becomes
  // tooLarge. The text "0" on the next line is an ordinary answer.
  EXPECT_EQ(outcome_of(V{V::Kind::Json, "0"}), std::unexpected(std::string("tooLarge")));
  EXPECT_EQ(outcome_of(V{V::Kind::Text, "0"})->text, "0");
  EXPECT_EQ(outcome_of(std::unexpected(std::string("m"))), std::unexpected(std::string("m")));
}

// Each test starts with one tab, web-t1, in the window "main", which the fake host has from the
// start.
class Evaluating : public ::testing::Test {
 protected:
  FakeHost host;
  void SetUp() override {
    shell::ChildWebViewConfig tab;
    tab.label = "web-t1";
    ASSERT_TRUE(host->add_tab("main", std::move(tab)));
  }
};

TEST_F(Evaluating, AnswersInTheRequestedWorld) {
  host->answer_evaluations(web::testing::answered(R"({"n":1})"));
  // The standing answer serves both calls, so the worlds can be told apart only by the records
  // below: "lunso" for the program's own, an empty name for the page's.
  EXPECT_EQ(webview_eval(*host, "web-t1", "({n: 1})", World::Lunso), Json({{"n", 1}}));
  EXPECT_EQ(webview_eval(*host, "web-t1", "document.title", World::Page), Json({{"n", 1}}));
  auto seen = host->evaluated();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "web-t1|lunso|" + eval_body("({n: 1})"));
  EXPECT_EQ(seen[1], "web-t1||" + eval_body("document.title"));
}

TEST_F(Evaluating, FailuresOfTheEngineAndTheShell) {
  host->answer_evaluations(shell::EvalOutcome(std::unexpected(std::string("SyntaxError: Unexpected token ';'"))));
  EXPECT_EQ(webview_eval(*host, "web-t1", "1; 2;", World::Page),
            std::unexpected(std::string("SyntaxError: Unexpected token ';'")));
  // The error answer set above is still standing, but an unknown tab is reported before it is
  // used.
  EXPECT_EQ(webview_eval(*host, "web-t2", "1", World::Page), std::unexpected(std::string("webview not found")));
}

TEST_F(Evaluating, NoAnswerWithinTheLimitIsATimeout) {
  // With no standing answer, the host keeps the callback and does not call it.
  host->answer_evaluations(std::nullopt);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(webview_eval(*host, "web-t1", "new Promise(() => {})", World::Page, 100ms),
            std::unexpected(std::string("timeout")));
  // Only the lower bound is tested, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(Evaluating, WorkThatEndsWithoutAnAnswerIsATimeoutAtOnce) {
  host->answer_evaluations(std::nullopt);
  // webview_eval blocks this thread while it waits, so the evaluation has to be dropped from
  // another one.
  std::thread dropper([&] {
    while (host->evaluated().empty()) std::this_thread::sleep_for(1ms);
    host->drop_evaluations();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(webview_eval(*host, "web-t1", "1", World::Page, 60s), std::unexpected(std::string("timeout")));
  // Half of the 60 s limit is enough to tell an early end from a wait that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Destroying a thread that has not been joined would end the whole program.
  dropper.join();
}

} // namespace
