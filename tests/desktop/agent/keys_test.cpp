/*
 * Tests how provider keys are cleaned, checked, stored and found again. The first three tests call
 * the text steps directly: reading the check's output, cleaning a key and rewriting the `.env`
 * text. The `Keys` fixture then runs whole operations: a DeepSeek key is cleaned, checked through
 * a fake `node` and written to the home's `.env`, while an OpenCode key is sent to a server
 * started for it. Tests change the environment by editing `vars`, which the context reads anew at
 * each look-up.
 */
#include "desktop/agent/keys.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/agent/opencode_test_support.h"

namespace lunso::agent {
namespace {

using testing::FakeOpenCode;
using testing::FakeTools;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// The first word is a status and the second a balance flag, separated by any run of white space.
// 401 and 403 are invalid whatever the flag, 402 means no balance, and 200 needs a plain true or
// false. The remaining outputs, even "500 true", count as unchecked and not as a bad key.
TEST(KeyCheckOutput, MapsTheScriptLine) {
  struct Case {
    std::string out;
    KeyCheck check;
  } cases[] = {
      {"401 -\n", KeyCheck::Invalid},     {"403 false", KeyCheck::Invalid},    {"200 true\n", KeyCheck::Ok},
      {"200 false", KeyCheck::NoBalance}, {"402 -", KeyCheck::NoBalance},      {"200 undefined", KeyCheck::Unchecked},
      {"200", KeyCheck::Unchecked},       {"500 true", KeyCheck::Unchecked},   {"error -", KeyCheck::Unchecked},
      {"", KeyCheck::Unchecked},          {"  200\ttrue  ", KeyCheck::Ok},
  };
  for (const auto& c : cases) EXPECT_EQ(key_check_from_output(c.out), c.check) << c.out;
}

// U+00A0, U+3000 and U+0085 take several bytes in UTF-8, so cleaning has to work on characters.
// The é stays: cleaning only removes blanks and controls, and refusing such a key is left to the
// syntax check.
TEST(CleanKey, DropsWhiteSpaceAndControlsAnywhere) {
  EXPECT_EQ(clean_key(" sk-a b\u00a0c\u3000d\t\x01\u0085e\r\n"), "sk-abcde");
  EXPECT_EQ(clean_key("k\u00e9y"), "k\u00e9y");
}

// The first key line is replaced in place and later ones are dropped; without one, the key is
// appended. Line ends follow the file's CRLF, so "B=2\n" after a CRLF line becomes "B=2\r\n". No
// key means removing the lines. A comment, an `export` line and the longer name DEEPSEEK_API_KEY_2
// are not key lines and stay untouched.
TEST(EnvText, RewritesOnlyTheKeyLines) {
  struct Case {
    std::string old;
    std::optional<std::string> key;
    std::string out;
  } cases[] = {
      {"A=1\nDEEPSEEK_API_KEY=old\nB=2\nDEEPSEEK_API_KEY=two\n", "new", "A=1\nDEEPSEEK_API_KEY=new\nB=2\n"},
      {"A=1\r\nB=2", "k", "A=1\r\nB=2\r\nDEEPSEEK_API_KEY=k\r\n"},
      {"A=1\r\nB=2\n", "k", "A=1\r\nB=2\r\nDEEPSEEK_API_KEY=k\r\n"},
      {"A=1", "k", "A=1\nDEEPSEEK_API_KEY=k\n"},
      {"DEEPSEEK_API_KEY=x\n", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"", "k", "DEEPSEEK_API_KEY=k\n"},
      {"\n\n  DEEPSEEK_API_KEY  = x\n", "k", "\n\nDEEPSEEK_API_KEY=k\n"},
      {"# DEEPSEEK_API_KEY=x\nexport DEEPSEEK_API_KEY=y\nDEEPSEEK_API_KEY_2=z\n", "k",
       "# DEEPSEEK_API_KEY=x\nexport DEEPSEEK_API_KEY=y\nDEEPSEEK_API_KEY_2=z\nDEEPSEEK_API_KEY=k\n"},
      {"DEEPSEEK_API_KEY=\nA\n", std::nullopt, "A\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(env_text_with_key(c.old, c.key), c.out) << c.old;
}

// A DeepSeek home in a temporary folder, the variables the finders read, and a fake `node` that
// records its arguments and the key it got, then prints the line of `node_out`.
class Keys : public ::testing::Test {
 protected:
  Keys() {
    ctx = testing::fake_context(fake);
    vars["HOME"] = fake.path("home");
    ctx.env = testing::env_of(vars);
  }
  void node(const std::string& line) {
    write_file(fake.path("node_out"), line);
    fake.tool("node", "echo \"$*\" >> " + fake.path("node_args") + "\necho \"$LUNSO_DSH_KEY\" >> " +
                          fake.path("node_keys") + "\n/bin/cat " + fake.path("node_out"));
  }
  // Runs are counted by lines in the appended key file, because echo writes a newline even for an
  // empty key. The count covers the whole test, across repeated calls of `node`.
  int node_runs() const {
    auto text = read_file(fake.path("node_keys")).value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string home() const { return fake.path("home/.dsh"); }
  std::string env_file() const { return read_file(home() + "/.env").value_or("<none>"); }

  FakeTools fake;
  // Declared before `ctx`, whose reader holds a reference to this map, so that the map outlives
  // the reader.
  std::map<std::string, std::string> vars;
  ToolContext ctx;
};

TEST_F(Keys, DeepSeekKeyIsCheckedThenStored) {
  node("200 true");
  auto answer = set_deepseek_key(" ok-key-1\n", ctx);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "ok");
  EXPECT_EQ(env_file(), "DEEPSEEK_API_KEY=ok-key-1\n");
  // The key is stored as plain text, so the file and its newly made folder are open to their owner
  // only.
  EXPECT_EQ(mode_of(home() + "/.env"), 0600u);
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(read_file(fake.path("node_keys")), "ok-key-1\n");
  // The key travels in the LUNSO_DSH_KEY variable. Command-line arguments can be seen in process
  // listings, so it must not appear there.
  EXPECT_EQ(read_file(fake.path("node_args")).value_or("").find("ok-key-1"), std::string::npos);
  // Remembered: the second check runs nothing.
  EXPECT_EQ(set_deepseek_key("ok-key-1", ctx).value_or(""), "ok");
  EXPECT_EQ(node_runs(), 1);
}

TEST_F(Keys, DeepSeekOutcomes) {
  testing::make_dir(home());
  write_file(home() + "/.env", "A=1\r\n");
  node("401 -");
  EXPECT_EQ(set_deepseek_key("bad-key-2", ctx).error(), "key-invalid");
  // A rejected key leaves the file as it was, whereas a key without balance is stored below.
  EXPECT_EQ(env_file(), "A=1\r\n");

  node("402 -");
  EXPECT_EQ(set_deepseek_key("poor-key-3", ctx).value_or(""), "noBalance");
  EXPECT_EQ(env_file(), "A=1\r\nDEEPSEEK_API_KEY=poor-key-3\r\n");
  EXPECT_EQ(set_deepseek_key("poor-key-3", ctx).value_or(""), "noBalance");
  // One run for bad-key-2 and two for poor-key-3: unlike "ok", the answer "noBalance" is not
  // remembered.
  EXPECT_EQ(node_runs(), 3);  // no balance is asked again

  node("200 undefined");
  EXPECT_EQ(set_deepseek_key("odd-key-4", ctx).value_or(""), "unchecked");
}

TEST_F(Keys, DeepSeekKeySyntaxAndMissingNode) {
  EXPECT_EQ(set_deepseek_key(std::string(512, 'a'), ctx).value_or(""), "unchecked");  // no node: stored
  EXPECT_EQ(env_file(), "DEEPSEEK_API_KEY=" + std::string(512, 'a') + "\n");
  // 512 characters is the longest accepted key, so 513 fails. " \n" is empty after cleaning, and é
  // and "/" lie outside the accepted characters.
  for (std::string bad : {std::string(513, 'a'), std::string("k\u00e9y"), std::string(" \n"), std::string("a/b")}) {
    auto answer = set_deepseek_key(bad, ctx);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "key-invalid");
  }
}

TEST_F(Keys, EnvWriteErrors) {
  vars.erase("HOME");
  EXPECT_EQ(write_dsh_env_key("k", ctx).error(), "no home folder");
  vars["HOME"] = fake.path("home");
  testing::make_dir(home());
  // The byte 0xFF never occurs in UTF-8. The write must fail and leave the file alone, as
  // rewriting it could damage the user's other settings.
  write_file(home() + "/.env", "A=\xff\n");
  EXPECT_EQ(write_dsh_env_key("k", ctx).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(env_file(), "A=\xff\n");
  // DSH_HOME wins over HOME, so the unreadable file above no longer matters. Nested folders are
  // created, and removing a key from an absent file leaves an empty file behind.
  vars["DSH_HOME"] = fake.path("fresh/deep");
  ASSERT_TRUE(write_dsh_env_key(std::nullopt, ctx));
  EXPECT_EQ(read_file(fake.path("fresh/deep/.env")), "");
  EXPECT_EQ(mode_of(fake.path("fresh/deep")), 0700u);
}

// The order is the credentials file's `refs` section, the variable, then `.env`. A blank line
// right after `refs:` ends the section, and the same name under another section is ignored. `null`
// and `~` count as no value, so the search goes on, even to a later line of `.env`. Quotes are
// stripped in both files, but the variable is only trimmed: ` "var" ` keeps its quotes.
TEST_F(Keys, StoredKeyIsFoundInItsOrder) {
  struct Case {
    std::string credentials;
    std::optional<std::string> variable;
    std::string env;
    std::optional<std::string> key;
  } cases[] = {
      {"refs:\n  DEEPSEEK_API_KEY: \"yaml\"\n", "var", "DEEPSEEK_API_KEY=env\n", "yaml"},
      {"refs:\n\n  DEEPSEEK_API_KEY: yaml\n", std::nullopt, "", std::nullopt},
      {"other:\n  DEEPSEEK_API_KEY: yaml\n", std::nullopt, "", std::nullopt},
      {"refs:  \n\tDEEPSEEK_API_KEY : 'y'\n", std::nullopt, "", "y"},
      {"refs:\n  DEEPSEEK_API_KEY: null\n", " \"var\" ", "", "\"var\""},
      {"", "~", "DEEPSEEK_API_KEY=null\nDEEPSEEK_API_KEY = \"real\"\n", "real"},
      {"", std::nullopt, "DEEPSEEK_API_KEY=''\n", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::make_dir(home());
    write_file(home() + "/.credentials.yaml", c.credentials);
    write_file(home() + "/.env", c.env);
    // The variable is set or erased in each round, so that no case inherits it from the one
    // before.
    if (c.variable) vars["DEEPSEEK_API_KEY"] = *c.variable;
    else vars.erase("DEEPSEEK_API_KEY");
    EXPECT_EQ(dsh_key(ctx), c.key) << c.credentials << "|" << c.env;
  }
}

TEST_F(Keys, OpenCodeKeyGoesToAnExtraServer) {
  EXPECT_EQ(set_opencode_key("x", ctx).error(), "opencode-not-found");
  // Still no opencode is installed, yet the answer is "bad key": the key is checked before a
  // server is looked for.
  EXPECT_EQ(set_opencode_key(std::string(600, 'k'), ctx).error(), "bad key");
  EXPECT_EQ(set_opencode_key(" \t", ctx).error(), "bad key");

  FakeOpenCode opencode(fake, "plain");
  EXPECT_EQ(set_opencode_key(" oc key ", ctx), true);
  auto requests = opencode.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().starts_with("PUT /auth/opencode HTTP/1.1\r\n"));
  EXPECT_TRUE(requests.back().ends_with("\r\n\r\n{\"key\":\"ockey\",\"type\":\"api\"}"));

  opencode.set("override.json", R"({"PUT /auth/opencode": [200, "false"]})");
  // The server's JSON body is the result, so a 200 reply with `false` is an answer and not an
  // error.
  EXPECT_EQ(set_opencode_key("k", ctx), false);

  // A fresh server that leaves its first request unanswered still takes the key, in seconds.
  FakeOpenCode fresh(fake, "prefixed");
  fresh.set("ignore_first", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(set_opencode_key("k", ctx), true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The integration look-up keeps failing with 503, but the key is posted anyway once 50 tries are
// used up. More than nine seconds for 50 tries means a pause of nearly 0.2 s or more between them.
TEST_F(Keys, PrefixedServerGetsThePostAfterFiftyTries) {
  FakeOpenCode opencode(fake, "prefixed");
  opencode.set("override.json", R"({"GET /api/integration/opencode": [503, "{}"]})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(set_opencode_key("pk", ctx), true);
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  auto requests = opencode.requests();
  // The space after the path ends the match there, so requests for longer paths below it are not
  // counted.
  auto gets = std::count_if(requests.begin(), requests.end(),
                            [](auto& r) { return r.starts_with("GET /api/integration/opencode "); });
  EXPECT_EQ(gets, 50);
  EXPECT_TRUE(requests.back().starts_with("POST /api/integration/opencode/connect/key "));
  EXPECT_TRUE(requests.back().ends_with("\r\n\r\n{\"key\":\"pk\"}"));
}

}  // namespace
}  // namespace lunso::agent
