// The process-wide login-shell query in real time, through the command: a shell that answers at
// 5 seconds, a probe made at 1 second, and "agent_path_settled" asked at 1 second and after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "desktop/agent/agent_test_support.h"
#include "desktop/agent/commands.h"
#include "desktop/os/unix_path.h"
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
}

} // namespace
} // namespace lunso::agent
