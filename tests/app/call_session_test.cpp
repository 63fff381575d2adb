// The command harness: its line format, and a whole session over the real command
// registration with temporary XDG folders.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/call_session.h"
#include "support/temp_dir.h"

namespace {

using lunso::shell::Json;

TEST(CallLine, ParsesAndRefuses) {
  // The header arrives as "X-Name" and is looked up as "x-name", because names are stored in lower
  // case.
  auto call = lunso::app::parse_call_line(R"({"cmd":"x_cmd","args":{"a":1},"headers":{"X-Name":"n"},"label":"win-2"})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->cmd, "x_cmd");
  EXPECT_EQ(std::get<Json>(call->body), Json::parse(R"({"a":1})"));
  EXPECT_EQ(call->headers.at("x-name"), "n");
  EXPECT_EQ(call->label, "win-2");

  // Without a label the call counts as coming from "main", and null arguments become an empty
  // object.
  auto plain = lunso::app::parse_call_line(R"({"cmd":"y_cmd","args":null})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->label, "main");
  EXPECT_EQ(std::get<Json>(plain->body), Json::object());

  // "bytes" is base64 and fills the other alternative of the body: "AAEC/w==" decodes to 0, 1, 2,
  // 255.
  auto raw = lunso::app::parse_call_line(R"({"cmd":"z_cmd","bytes":"AAEC/w=="})");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<lunso::shell::Bytes>(raw->body), (lunso::shell::Bytes{0, 1, 2, 255}));

  // Besides text that is not a JSON object, a missing "cmd" and any field of the wrong type refuse
  // the line. A wrong field is not replaced by its default: the label 3 does not become "main".
  for (const char* bad : {"", "nope", "[1]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"a","label":3})",
                          R"({"cmd":"a","headers":[]})", R"({"cmd":"a","headers":{"h":1}})",
                          R"({"cmd":"a","bytes":"!!"})", R"({"cmd":"a","bytes":7})"}) {
    EXPECT_FALSE(lunso::app::parse_call_line(bad).has_value()) << bad;
  }
  // Nested past the bridge's limit: refused without taking the session down.
  const std::string deep = R"({"cmd":"a","args":)" + std::string(50'000, '[') + std::string(50'000, ']') + "}";
  // 50,000 nested arrays could exhaust the stack of a recursive parser. The error is the one for
  // text that is not JSON.
  EXPECT_EQ(lunso::app::parse_call_line(deep).error(), "the line is not JSON");
}

TEST(CallLine, RepliesAsOneLine) {
  using lunso::shell::Reply;
  // The kind of reply picks the key: "ok" for JSON, "bytes" for base64 of raw bytes, so "hi"
  // becomes "aGk=", and "err" for a rejection.
  EXPECT_EQ(lunso::app::reply_line(Reply(Json(nullptr))), R"({"ok":null})");
  EXPECT_EQ(lunso::app::reply_line(Reply(lunso::shell::Bytes{'h', 'i'})), R"({"bytes":"aGk="})");
  EXPECT_EQ(lunso::app::reply_line(Reply(lunso::shell::Rejection{"bad"})), R"({"err":"bad"})");
}

// Points the home and XDG folders at a fresh temporary folder for each test. The environment
// belongs to the whole process and is not put back afterwards, so a test relies on SetUp() and not
// on what an earlier one left.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp() keeps the test body from running, so no session starts with an
    // empty root.
    ASSERT_FALSE(m_made.path().empty());
    std::filesystem::create_directories(m_root / "home");
    ::setenv("HOME", (m_root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
  }
  // Runs one session to its end over the given input and returns its output lines as JSON. A line
  // that is not JSON makes parse() throw and fails the test, so stray output is noticed. The error
  // text is kept in m_err.
  std::vector<Json> run(const std::string& input, int expected_status = 0) {
    std::istringstream in(input);
    std::ostringstream out, err;
    EXPECT_EQ(lunso::app::run_call_session(in, out, err), expected_status) << err.str();
    m_err = err.str();
    std::vector<Json> lines;
    std::istringstream reader(out.str());
    for (std::string line; std::getline(reader, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  lunso::test_support::TempDir m_made{"lunso-call"};
  // Initialised from m_made, so it must stay declared after it.
  std::filesystem::path m_root = m_made.path();
  std::string m_err;
};

TEST_F(Session, AnswersThroughTheProgramsRegistration) {
  auto lines = run(
      "{\"cmd\":\"desktop_os\"}\n"
      "\n"
      "{\"cmd\":\"vault_status\"}\n"
      "{\"cmd\":\"boot_elapsed\"}\n"
      "{\"cmd\":\"boot_shown\"}\n"
      "{\"cmd\":\"app_instance_id\"}\n"
      "{\"cmd\":\"app_instance_id\"}\n"
      "{\"cmd\":\"Desktop_os\"}\n"
      "{\"cmd\":\"plugin:window|set_size\"}\n"
      "{\"cmd\":\"list_workspace\",\"args\":{}}\n"
      "{\"cmd\":\"list_workspace\",\"bytes\":\"AA==\"}\n"
      "{\"cmd\":\"show_screen\",\"args\":{\"on\":\"yes\"}}\n"
      "{\"cmd\":\"agent_start\",\"args\":{}}\n"
      "not json\n");
  // Fourteen lines go in and the blank one gets no answer, which leaves 13. From "vault_status"
  // on, an answer's index is therefore two less than its line's place in the input, counted from
  // 1.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], Json::parse(R"({"ok":"linux"})"));
  ASSERT_TRUE(lines[1].contains("ok")) << lines[1];
  EXPECT_EQ(lines[1]["ok"]["wikiRoot"], (m_root / "home/Lunso/Wiki").string());
  EXPECT_EQ(lines[2], Json::parse(R"({"ok":0})"));
  EXPECT_EQ(lines[3], Json::parse(R"({"ok":null})"));
  // Both calls in one session must give the same id.
  EXPECT_EQ(lines[4], lines[5]);
  // Command names are compared with their case. An unknown command and a plugin command outside
  // the grant get different messages.
  EXPECT_EQ(lines[6], Json::parse(R"({"err":"Command Desktop_os not found"})"));
  EXPECT_EQ(lines[7], Json::parse(R"({"err":"Command plugin:window|set_size not allowed by ACL"})"));
  // A missing key and a body of raw bytes are told apart, though both leave `dir` without a value.
  EXPECT_EQ(lines[8]["err"], "invalid args `dir` for command `list_workspace`: command list_workspace missing required key dir");
  EXPECT_EQ(lines[9]["err"],
            "invalid args `dir` for command `list_workspace`: command list_workspace expected a value for key dir but "
            "the IPC call used a bytes payload");
  // Only the beginning is compared, which names the argument and the command; the rest describes
  // the wrong type.
  EXPECT_TRUE(lines[10]["err"].get<std::string>().starts_with("invalid args `on` for command `show_screen`: "));
  ASSERT_TRUE(lines[11].contains("err"));
  EXPECT_TRUE(lines[12].contains("err"));
  // The session works on the real file system: the Wiki folder reported by "vault_status" now
  // exists under the temporary home.
  EXPECT_TRUE(std::filesystem::is_directory(m_root / "home/Lunso/Wiki"));
}

TEST_F(Session, QuitEndsWithStatusZero) {
  // The quit command is answered before the session ends.
  auto lines = run("{\"cmd\":\"quit_app\"}\n", 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Json::parse(R"({"ok":null})"));
}

// The help's example is what a session answers, so that it cannot drift from the harness.
TEST_F(Session, TheHelpsExampleIsWhatTheSessionAnswers) {
  std::string input;
  // All examples run in one session in their listed order, so an example may build on those before
  // it.
  for (const auto& example : lunso::app::kCallExamples) input.append(example.in).append("\n");
  auto lines = run(input);
  const std::string usage = lunso::app::call_usage();
  // The loop pairs answers with examples by index, so an example without an answer must stop the
  // test here.
  ASSERT_EQ(lines.size(), std::size(lunso::app::kCallExamples));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& example = lunso::app::kCallExamples[i];
    // The answer is compared as JSON, so spacing and key order do not matter. The two checks below
    // want the exact text in the help: the input in single quotes, the answer indented by two
    // spaces on its own line.
    EXPECT_EQ(lines[i], Json::parse(example.out)) << example.in;
    EXPECT_NE(usage.find("'" + std::string(example.in) + "'"), std::string::npos) << example.in;
    EXPECT_NE(usage.find("  " + std::string(example.out) + "\n"), std::string::npos) << example.out;
  }
}

TEST_F(Session, AFailedSetupIsReportedWith101) {
  // Without any folder to name the data folder after, the vault cannot start.
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // Setup fails before any command is read into an answer, so the output stays empty and the
  // reason goes to the error stream.
  auto lines = run("{\"cmd\":\"desktop_os\"}\n", 101);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(m_err.starts_with("Failed to setup app: error encountered during setup hook: ")) << m_err;
}

} // namespace
