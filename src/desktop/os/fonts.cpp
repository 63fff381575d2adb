/*
 * Lists installed fonts by running fc-list once per entry of kScripts and parsing what each run
 * prints into one flat vector. The limit applies to each run, so a full pass can take up to the
 * limit times the number of scripts. A script whose run fails adds nothing and does not stop the
 * others.
 */
#include "desktop/os/fonts.h"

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
  // After a timeout "a\nb" is cut to "a\n"; output without a newline becomes empty, since npos + 1
  // wraps to 0.
  return std::move(run->out);
}

std::vector<::lunso::fonts::SystemFont> candidates(const std::optional<std::vector<std::string>>& env,
                                                   std::chrono::milliseconds limit) {
  std::vector<::lunso::fonts::SystemFont> out;
  for (const auto& script : ::lunso::fonts::kScripts) {
    auto output = fc_list_output(script.language, env, limit);
    if (!output) continue;
    for (auto& font : ::lunso::fonts::parse_fc_list(script.name, *output)) out.push_back(std::move(font));
  }
  return out;
}

} // namespace lunso::os::fonts
