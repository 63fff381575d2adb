/*
 * Checks how the JSON options of a start are read: the exact message for a malformed value, and
 * the `StartOptions` an accepted one becomes. Options come either as an object keyed by field name
 * or as an array in the order provider, resume, resumeAt, permissionMode, systemPrompt, model,
 * effort, folderConfig. Both forms go through `read_start_options`, which yields a value or a
 * message.
 */
#include "desktop/agent/start_options.h"

#include <gtest/gtest.h>

namespace lunso::agent {
namespace {

using base::Json;

Json parse(const char* text) { return Json::parse(text); }

TEST(StartOptions, Refusals) {
  struct Case {
    const char* opts;
    const char* message;
  };
  // The different numbers show which field was reported: "effort" sorts before "model", so 6 is
  // named and not 5. In an array the first element may be missing but the second may not, which is
  // why "[]" and one element both give length 1. Element types are checked before surplus length:
  // nine elements with a 5 among them report the 5.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct StartOptions"},
      {"true", "invalid type: boolean `true`, expected struct StartOptions"},
      {"5", "invalid type: integer `5`, expected struct StartOptions"},
      {"1.5", "invalid type: floating point `1.5`, expected struct StartOptions"},
      {"\"claude\"", "invalid type: string \"claude\", expected struct StartOptions"},
      // Keyed: wrong types in every field, keys in byte order decide which one is reported.
      {R"({"permissionMode":null})", "invalid type: null, expected a string"},
      {R"({"systemPrompt":5})", "invalid type: integer `5`, expected a string"},
      {R"({"provider":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"resume":[]})", "invalid type: sequence, expected a string"},
      {R"({"resumeAt":{}})", "invalid type: map, expected a string"},
      {R"({"model":5,"effort":6})", "invalid type: integer `6`, expected a string"},
      {R"({"systemPrompt":1,"provider":2})", "invalid type: integer `2`, expected a string"},
      {R"({"folderConfig":"x"})", "invalid type: string \"x\", expected struct FolderChoice"},
      {R"({"folderConfig":3})", "invalid type: integer `3`, expected struct FolderChoice"},
      {R"({"folderConfig":{}})", "missing field `path`"},
      {R"({"folderConfig":{"choice":"ignore"}})", "missing field `path`"},
      {R"({"folderConfig":{"path":"/w"}})", "missing field `choice`"},
      {R"({"folderConfig":{"path":null,"choice":"x"}})", "invalid type: null, expected a string"},
      {R"({"folderConfig":[]})", "invalid length 0, expected struct FolderChoice with 2 elements"},
      {R"({"folderConfig":["/w"]})", "invalid length 1, expected struct FolderChoice with 2 elements"},
      {R"({"folderConfig":[5]})", "invalid type: integer `5`, expected a string"},
      {R"({"folderConfig":["/w",false]})", "invalid type: boolean `false`, expected a string"},
      {R"({"folderConfig":["/w","ignore","x"]})", "invalid length 3, expected fewer elements in array"},
      // Positional.
      {"[]", "invalid length 1, expected struct StartOptions with 8 elements"},
      {R"(["claude"])", "invalid length 1, expected struct StartOptions with 8 elements"},
      {"[5]", "invalid type: integer `5`, expected a string"},
      {R"(["claude",null,null,null])", "invalid type: null, expected a string"},
      {R"(["claude",null,null,"auto","",null,null,"x"])", "invalid type: string \"x\", expected struct FolderChoice"},
      {R"([null,null,null,"auto","",null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"([null,null,null,"auto","",null,5,null,null])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_start_options(parse(c.opts));
    // `error()` needs a failed read, so an accepted case ends the test here.
    ASSERT_FALSE(read.has_value()) << c.opts;
    EXPECT_EQ(read.error(), c.message) << c.opts;
  }
}

TEST(StartOptions, ValuesAndDefaults) {
  StartOptions defaults;
  auto read = [](const char* text) {
    auto value = read_start_options(parse(text));
    EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error());
    // A refused text is recorded as a failure, and the default value lets the remaining
    // comparisons go on.
    return value.value_or(StartOptions{});
  };
  EXPECT_EQ(read("{}"), defaults);
  // Null is absent for the optional fields; keys of another case or form are ignored.
  EXPECT_EQ(read(R"({"provider":null,"Provider":"codex","resume_at":"x","other":[1]})"), defaults);
  // An empty string counts as given, unlike null, so the provider is set and not absent.
  EXPECT_EQ(read(R"({"provider":""})").provider, std::optional<std::string>(""));

  // The initialisers follow the declaration order of the fields, which is also the order of the
  // array form below.
  StartOptions full{"codex", "ab-1", "cd", "auto", "be brief", "m", "high", FolderChoice{"/w", "ignore"}};
  EXPECT_EQ(read(R"({"provider":"codex","resume":"ab-1","resumeAt":"cd","permissionMode":"auto",
                     "systemPrompt":"be brief","model":"m","effort":"high",
                     "folderConfig":{"path":"/w","choice":"ignore","x":1}})"),
            full);
  EXPECT_EQ(read(R"(["codex","ab-1","cd","auto","be brief","m","high",["/w","ignore"]])"), full);

  StartOptions provider_only;
  provider_only.provider = "opencode";
  // Two elements are the shortest array accepted here; the fields after them take their defaults.
  EXPECT_EQ(read(R"(["opencode",null])"), provider_only);
  // Still equal to the defaults, so an unset permissionMode and systemPrompt are empty strings.
  EXPECT_EQ(read(R"(["opencode",null,null,"",""])"), provider_only);
}

} // namespace
} // namespace lunso::agent
