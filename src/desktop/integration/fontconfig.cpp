#include "desktop/integration/fontconfig.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "base/child_process.h"

namespace lunso::os::fonts {
namespace {

// Far above what one language's listing prints on any real system.
constexpr std::size_t kMaxOutput = 16 * 1024 * 1024;

} // namespace

std::optional<std::string> fc_list_output(std::string_view language, const std::optional<std::vector<std::string>>& env,
                                          std::chrono::milliseconds limit) {
  base::ChildSpec cmd;
  cmd.program = "fc-list";
  cmd.argv = {"fc-list", "--format", std::string(kFcListFormat), ":lang=" + std::string(language)};
  cmd.env = env;
  cmd.in = base::Stdio::Null;
  cmd.out = base::Stdio::Pipe;
  cmd.err = base::Stdio::Null;
  cmd.new_group = true;
  auto run = base::run_to_end(cmd, kMaxOutput, limit, base::OnLimit::KillGroup);
  if (!run) return std::nullopt;
  // A line cut off by the limit names no face.
  if (run->timed_out) run->out.erase(run->out.rfind('\n') + 1);
  return std::move(run->out);
}

std::vector<::lunso::fonts::SystemFont> candidates(const std::optional<std::vector<std::string>>& env,
                                                   std::chrono::milliseconds limit) {
  // One run after the other, a hanging `fc-list` would cost the limit once per script.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr std::size_t kCount = std::size(::lunso::fonts::kScripts);
  std::array<std::optional<std::string>, kCount> outputs;
  auto run = [&](std::size_t i) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    outputs[i] = fc_list_output(::lunso::fonts::kScripts[i].language, env,
                                std::max(left, std::chrono::milliseconds(1)));
  };
  std::vector<std::thread> runs;
  for (std::size_t i = 1; i < kCount; ++i) {
    try {
      runs.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);  // no thread to spare: this one runs here, on what is left of the limit
    }
  }
  run(0);
  for (auto& thread : runs) thread.join();

  std::vector<::lunso::fonts::SystemFont> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!outputs[i]) continue;
    for (auto& font : ::lunso::fonts::parse_fc_list(::lunso::fonts::kScripts[i].name, *outputs[i])) {
      out.push_back(std::move(font));
    }
  }
  return out;
}

} // namespace lunso::os::fonts
