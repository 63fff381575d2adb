// Start-up pieces that need no display: the mode choice, the rendering workaround, the
// configuration thread, and the platform report.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform.h"
#include "app/startup.h"
#include "support/temp_dir.h"

namespace {

using lunso::app::ApplicationMode;
using lunso::app::BridgeMode;
using lunso::app::Mode;

// The mode hangs on exact text at fixed places: `--mcp` counts only as the second argument, since
// the first is the program's name. The third is then the endpoint path, and `--panel` is looked
// for only as the fourth. So `lunso --mcp /e.json --panel win-2 extra` gives "/e.json" and "win-2"
// and drops the rest, while a missing value after `--panel` gives an empty string, distinct from
// no panel. Bytes that are not UTF-8 pass through unchanged.
TEST(ModeChoice, TableOfCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, ApplicationMode{}},
      {{"lunso"}, ApplicationMode{}},
      {{"lunso", "--mcp"}, BridgeMode{}},
      {{"lunso", "--mcp", "/e.json"}, BridgeMode{"/e.json", std::nullopt}},
      {{"lunso", "--mcp", "/e.json", "--panel"}, BridgeMode{"/e.json", ""}},
      {{"lunso", "--mcp", "/e.json", "--panel", "win-2", "extra"}, BridgeMode{"/e.json", "win-2"}},
      {{"lunso", "--mcp", "/e.json", "-panel", "win-2"}, BridgeMode{"/e.json", std::nullopt}},
      {{"lunso", "file.md", "--mcp"}, ApplicationMode{}},
      {{"lunso", "--MCP"}, ApplicationMode{}},
      {{"lunso", "--mcp "}, ApplicationMode{}},
      {{"lunso", "--foo"}, ApplicationMode{}},
      {{"lunso", "\xff\xfe"}, ApplicationMode{}},
      {{"lunso", "--mcp", "\xff", "--panel", "\xfe"}, BridgeMode{"\xff", "\xfe"}},
  };
  for (const auto& c : cases) {
    // Brackets make a trailing space or an empty argument list visible in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(lunso::app::choose_mode(c.args), c.mode) << shown;
  }
}

// The environment belongs to the whole process, so the variable is cleared before and after each
// test; otherwise one test's value, or one inherited from the shell, would decide the next result.
// The temporary folder plays the driver's path, and `m_probe` must stay declared after `m_made`,
// which it is initialized from.
class DmabufRule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_made.path().empty());
    ::unsetenv(lunso::app::kDmabufVariable);
  }
  void TearDown() override { ::unsetenv(lunso::app::kDmabufVariable); }
  lunso::test_support::TempDir m_made{"lunso-nvidia"};
  std::filesystem::path m_probe = m_made.path();
};

TEST_F(DmabufRule, SetsOneOnlyWithTheDriverAndNoVariable) {
  EXPECT_FALSE(lunso::app::apply_dmabuf_rule((m_probe / "absent").c_str()));
  EXPECT_EQ(std::getenv(lunso::app::kDmabufVariable), nullptr);

  // An existing path is enough, even an empty folder; the return value tells whether the variable
  // was set by this call.
  EXPECT_TRUE(lunso::app::apply_dmabuf_rule(m_probe.c_str()));
  ASSERT_NE(std::getenv(lunso::app::kDmabufVariable), nullptr);
  EXPECT_STREQ(std::getenv(lunso::app::kDmabufVariable), "1");
}

TEST_F(DmabufRule, KeepsAVariableThatIsSetEvenEmpty) {
  // An empty value still counts as set: `getenv` returns a pointer to "" for it, not null.
  for (const char* value : {"", "0"}) {
    ::setenv(lunso::app::kDmabufVariable, value, 1);
    EXPECT_FALSE(lunso::app::apply_dmabuf_rule(m_probe.c_str()));
    EXPECT_STREQ(std::getenv(lunso::app::kDmabufVariable), value);
  }
}

TEST(ContextThread, BuildsTheRealContextOnItsOwnThread) {
  auto built = lunso::app::build_context_on_thread(lunso::app::build_start_context);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  ASSERT_NE(built->context.config.find_window("main"), nullptr);
  EXPECT_NE(built->context.assets, nullptr);
  EXPECT_FALSE(built->tables.allowed.empty());
}

// An exception that leaves a thread's function ends the process, so a throwing builder must be
// turned into a result on that thread. Both builders yield the same fixed line; their own texts,
// "broken" and "x", do not reach the caller.
TEST(ContextThread, FailuresEndAsTheirReports) {
  auto failing = [] { return std::expected<lunso::app::StartContext, std::string>(std::unexpected("broken")); };
  auto throwing = []() -> std::expected<lunso::app::StartContext, std::string> { throw std::runtime_error("x"); };
  // Each lambda has its own type, so both are wrapped in `std::function` to share one list.
  for (const auto& build : {std::function<std::expected<lunso::app::StartContext, std::string>()>(failing),
                            std::function<std::expected<lunso::app::StartContext, std::string>()>(throwing)}) {
    auto r = lunso::app::build_context_on_thread(build);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, lunso::app::ContextFailure::Kind::Build);
    EXPECT_EQ(r.error().text, lunso::app::kContextFailedLine);
  }
  // A stack no system can give: the thread is never made.
  auto r = lunso::app::build_context_on_thread(lunso::app::build_start_context, std::size_t(1) << 62);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, lunso::app::ContextFailure::Kind::Thread);
  EXPECT_TRUE(r.error().text.starts_with("unable to create thread with 8MiB stack")) << r.error().text;
}

TEST(PlatformReport, KeysInTheirOrder) {
  // Compared as text, so the order of keys and the absence of spaces count too.
  EXPECT_EQ(lunso::app::capabilities_json(false),
            R"({"fileClipboard":true,"spellCheck":false,"trash":true,"webEval":true,"openMhtml":false,)"
            R"("webSaveFormat":"html","dropInPhysicalPixels":false,"dragInPage":true,"selfUpdate":false,"mediaRelay":true})");
  EXPECT_NE(lunso::app::capabilities_json(true).find(R"("selfUpdate":true,)"), std::string::npos);
}

TEST(InstanceId, FormatAndStability) {
  using namespace std::chrono;
  // Both numbers are lowercase hexadecimal: 4660 is 1234, and the time is counted in nanoseconds,
  // 1.7e18 here.
  EXPECT_EQ(lunso::app::make_instance_id(4660, system_clock::time_point(seconds(1'700'000'000))),
            "i1234-17979cfe362a0000");
  // A clock before 1970 gives 0 rather than a minus sign, which would add a second hyphen.
  EXPECT_EQ(lunso::app::make_instance_id(1, system_clock::time_point(-seconds(5))), "i1-0");
  EXPECT_EQ(lunso::app::make_instance_id(255, system_clock::time_point(nanoseconds(16))), "iff-10");

  const std::string& id = lunso::app::instance_id();
  // Equal addresses show that both calls return one stored string, so the id cannot change with
  // the clock.
  EXPECT_EQ(&id, &lunso::app::instance_id());
  char pid[32];
  std::snprintf(pid, sizeof pid, "i%x-", static_cast<unsigned>(::getpid()));
  EXPECT_TRUE(id.starts_with(pid)) << id;
  EXPECT_EQ(id.find('-'), id.rfind('-'));
}

} // namespace
