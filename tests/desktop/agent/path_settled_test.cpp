// The process-wide login-shell query in real time, through the command: a shell that answers at
// 5 seconds, a probe made at 1 second, and "agent_path_settled" asked at 1 second and after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "desktop/agent/agent_test_support.h"
#include "desktop/agent/agent_commands.h"
#include "desktop/agent/unix_path.h"
#include "dispatch/dispatcher.h"
#include "dispatch/headless_app.h"

namespace lunso::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(PathSettled, AnswersTrueWhenTheShellAnswersAfterAnEarlyProbe) {
  testing::FakeTools fake;
  testing::make_dir(fake.path("home"));
  std::string shell = fake.tool("fakesh", "/bin/sleep 5; printf '\\n__LUNSO_PATH__/from-shell\\n'");
  ::setenv("SHELL", shell.c_str(), 1);
  ::setenv("HOME", fake.path("home").c_str(), 1);
  dispatch::Harness harness([](dispatch::Dispatcher& d) { register_commands(d); });

  const auto start = Clock::now();
  os::unix_path::start();
  std::this_thread::sleep_for(1s);
  auto probe = std::async(std::launch::async, [&] {
    std::string path = os::unix_path::agent_path(false);
    return std::make_pair(seconds_since(start), path);
  });
  auto reply = harness.call("agent_path_settled");
  EXPECT_NEAR(seconds_since(start), 5.0, 0.8);
  EXPECT_EQ(std::get<Json>(reply), Json(true));

  auto [at, path] = probe.get();
  EXPECT_NEAR(at, 3.0, 0.5);
  EXPECT_FALSE(path.starts_with("/from-shell"));
  EXPECT_TRUE(os::unix_path::agent_path(true).starts_with("/from-shell:"));

  auto again = Clock::now();
  EXPECT_EQ(std::get<Json>(harness.call("agent_path_settled")), Json(false));
  EXPECT_LT(seconds_since(again), 0.5);

  // The tool folders come from "HOME": an existing one is added at the end, none without a home.
  const std::string app_path = std::getenv("PATH");
  testing::make_dir(fake.path("home/.bun/bin"));
  EXPECT_EQ(os::unix_path::agent_path(true),
            os::unix_path::merged("/from-shell", app_path, os::unix_path::fallback_dirs(fake.path("home"))).path);
  EXPECT_NE(os::unix_path::agent_path(true).find(":" + fake.path("home/.bun/bin")), std::string::npos);
  ::unsetenv("HOME");
  EXPECT_EQ(os::unix_path::agent_path(true), os::unix_path::merged("/from-shell", app_path, {}).path);
}

} // namespace
} // namespace lunso::agent
