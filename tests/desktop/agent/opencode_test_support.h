#pragma once
// A fake `opencode` whose "serve" runs the stand-in server script (python3) and whose "--version"
// prints a set version, and a tool context whose agent PATH is the fake folder alone.
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/agent/agent_test_support.h"
#include "desktop/agent/tools.h"

namespace lunso::testing {

class FakeOpenCode {
 public:
  explicit FakeOpenCode(const FakeTools& fake, const std::string& mode = "plain", const std::string& version = "1.4.0")
      : m_fake(fake) {
    make_dir(state());
    set("mode", mode);
    m_fake.tool("opencode", "if [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\nexec /usr/bin/python3 " +
                                std::string(LUNSO_FIXTURES) + "/agent/fake_opencode_server.py " + state() + " \"$@\"");
  }

  std::string state() const { return m_fake.path("opencode-state"); }
  void set(const std::string& name, const std::string& content) const { write_file(state() + "/" + name, content); }

  // The JSON lines a file of the state folder holds.
  std::vector<base::Json> lines(const std::string& name) const {
    std::vector<base::Json> out;
    std::ifstream in(state() + "/" + name);
    for (std::string line; std::getline(in, line);) {
      if (auto value = base::parse_strict(line)) out.push_back(*value);
    }
    return out;
  }
  // The raw requests the servers received, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (auto& line : lines("requests")) out.push_back(line.get<std::string>());
    return out;
  }

 private:
  const FakeTools& m_fake;
};

// Finders that look only in the fake folder.
inline agent::ToolContext fake_context(const FakeTools& fake) {
  agent::ToolContext ctx;
  std::string bin = fake.bin();
  ctx.agent_path = [bin](bool) { return bin; };
  ctx.node_version_bins = [] { return std::vector<std::string>{}; };
  return ctx;
}

}  // namespace lunso::testing
