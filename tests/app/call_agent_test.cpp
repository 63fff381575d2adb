// One agent run through the command harness's whole session: the real endpoint, the registry
// and the login-shell PATH, with a fake login shell and a fake "claude".
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/call_session.h"

namespace {

using lunso::shell::Json;
namespace fs = std::filesystem;

void script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
}

TEST(CallSession, StartsAnAgentAndEndsAfterItsExit) {
  const fs::path root = fs::temp_directory_path() / ("lunso-call-agent-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  fs::create_directories(root / "bin");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  script(root / "fakesh", "printf '__LUNSO_PATH__%s\\n' '" + (root / "bin").string() + "'");
  ::setenv("SHELL", (root / "fakesh").c_str(), 1);
  ::setenv("PATH", (root / "bin").c_str(), 1);
  script(root / "bin/claude", "echo \"hello from $PWD\"; read x; exec /bin/sleep 1000");

  std::istringstream in("{\"cmd\":\"create_workspace\",\"args\":{\"name\":\"ws\",\"inPicked\":false}}\n"
                        "{\"cmd\":\"agent_start\",\"args\":{\"opts\":{\"permissionMode\":\"auto\"}},\"label\":\"win-1\"}\n");
  std::ostringstream out, err;
  EXPECT_EQ(lunso::app::run_call_session(in, out, err), 0) << err.str();

  std::vector<Json> lines;
  std::istringstream reader(out.str());
  for (std::string line; std::getline(reader, line);) lines.push_back(Json::parse(line));
  std::vector<Json> replies, events;
  for (const auto& line : lines) (line.contains("event") ? events : replies).push_back(line);
  ASSERT_EQ(replies.size(), 2u) << out.str();
  EXPECT_TRUE(replies[0].contains("ok")) << replies[0];
  EXPECT_EQ(replies[1], Json::parse(R"({"ok":0})"));
  // Every event of the run reached the window before the session ended: the exit last.
  ASSERT_FALSE(events.empty()) << out.str();
  EXPECT_EQ(events.back()["event"], "agent-exit");
  EXPECT_EQ(events.back()["to"], "win-1");
  EXPECT_EQ(events.back()["payload"]["code"], nullptr);
  bool hello = false;
  for (const auto& e : events) {
    if (e["event"] == "agent-line" && e["payload"]["line"].get<std::string>().starts_with("hello from")) hello = true;
  }
  EXPECT_TRUE(hello) << out.str();
  fs::remove_all(root);
}

} // namespace
