// One agent run through the command harness's whole session: the real endpoint, the registry
// and the login-shell PATH, with a fake login shell and a fake "claude".
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/call_session.h"
#include "support/temp_dir.h"

namespace {

using lunso::shell::Json;
namespace fs = std::filesystem;

void write_script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  ::chmod(file.c_str(), 0755);
}

// The session's output, written from its threads, that a test can wait on.
class WatchedOutput : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lock(m_mutex);
    return m_text;
  }
  bool wait_for(const std::string& needle, std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] { return m_text.find(needle) != std::string::npos; });
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(std::string(1, traits_type::to_char_type(c)).data(), 1);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    std::lock_guard lock(m_mutex);
    m_text.append(data, static_cast<std::size_t>(n));
    m_arrived.notify_all();
    return n;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::string m_text;
};

// Input that gives its lines and then ends only after `before_end` has returned: the session ends
// its runs at the end of its input, so a test that needs a run's output holds the end back.
class HeldInput : public std::streambuf {
 public:
  HeldInput(std::string lines, std::function<void()> before_end)
      : m_lines(std::move(lines)), m_before_end(std::move(before_end)) {}

 protected:
  int_type underflow() override {
    if (!m_given) {
      m_given = true;
      setg(m_lines.data(), m_lines.data(), m_lines.data() + m_lines.size());
      return traits_type::to_int_type(m_lines.front());
    }
    if (m_before_end) std::exchange(m_before_end, nullptr)();
    return traits_type::eof();
  }

 private:
  std::string m_lines;
  std::function<void()> m_before_end;
  bool m_given = false;
};

TEST(CallSession, StartsAnAgentAndEndsAfterItsExit) {
  const lunso::test_support::TempDir made("lunso-call-agent");
  const fs::path root = made.path();
  fs::create_directories(root / "home");
  fs::create_directories(root / "bin");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  write_script(root / "fakesh", "printf '__LUNSO_PATH__%s\\n' '" + (root / "bin").string() + "'");
  ::setenv("SHELL", (root / "fakesh").c_str(), 1);
  ::setenv("PATH", (root / "bin").c_str(), 1);
  write_script(root / "bin/claude", "echo \"hello from $PWD\"; read x; exec /bin/sleep 1000");

  // The input ends once the tool has greeted (or after 20 s), not before it has started.
  WatchedOutput output;
  HeldInput input("{\"cmd\":\"create_workspace\",\"args\":{\"name\":\"ws\",\"inPicked\":false}}\n"
                  "{\"cmd\":\"agent_start\",\"args\":{\"opts\":{\"permissionMode\":\"auto\"}},\"label\":\"win-1\"}\n",
                  [&] { output.wait_for("hello from", std::chrono::seconds(20)); });
  std::istream in(&input);
  std::ostream out(&output);
  std::ostringstream err;
  EXPECT_EQ(lunso::app::run_call_session(in, out, err), 0) << err.str();

  std::vector<Json> lines;
  std::istringstream reader(output.text());
  for (std::string line; std::getline(reader, line);) lines.push_back(Json::parse(line));
  std::vector<Json> replies, events;
  for (const auto& line : lines) (line.contains("event") ? events : replies).push_back(line);
  ASSERT_EQ(replies.size(), 2u) << output.text();
  EXPECT_TRUE(replies[0].contains("ok")) << replies[0];
  EXPECT_EQ(replies[1], Json::parse(R"({"ok":0})"));
  // Every event of the run reached the window before the session ended: the exit last.
  ASSERT_FALSE(events.empty()) << output.text();
  EXPECT_EQ(events.back()["event"], "agent-exit");
  EXPECT_EQ(events.back()["to"], "win-1");
  EXPECT_EQ(events.back()["payload"]["code"], nullptr);
  bool hello = false;
  for (const auto& e : events) {
    if (e["event"] == "agent-line" && e["payload"]["line"].get<std::string>().starts_with("hello from")) hello = true;
  }
  EXPECT_TRUE(hello) << output.text();
}

} // namespace
