// Workspace listings on a generated workspace, each timed against `find` walking the same
// part of the tree in the same run. The commands go through the command harness, so their
// times include the argument reading, the worker hand-off and the JSON reply. Prints one JSON
// line per measurement: our time, the baseline's, and their ratio (ours / baseline).
//
// LUNSO_BENCH_DIR names a folder to keep the generated workspace in between runs (it is made
// when missing); without it a temporary folder is used and removed afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/headless_app.h"
#include "base/json.h"
#include "desktop/vault/vault_state.h"
#include "desktop/workspace/workspace_commands.h"

namespace {

using namespace lunso;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 10;      // tree/t0..t9
constexpr int kMidFolders = 10;      // .../m0..m9
constexpr int kLeafFolders = 50;     // .../l0..l49: 5,000 leaf folders
constexpr int kFilesPerLeaf = 10;    // 50,000 files
constexpr int kFlatEntries = 20'000; // flat/: one folder of 20,000 entries

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// Names of mixed kinds: six notes in ten, then code, images and plain text.
std::string file_name(int i) {
  static const char* kinds[] = {".md", ".md", ".md", ".md", ".md", ".md", ".py", ".png", ".png", ".txt"};
  return "file-" + std::to_string(i) + kinds[i % 10];
}

void generate(const std::string& root) {
  int n = 0;
  for (int t = 0; t < kTopFolders; ++t) {
    for (int m = 0; m < kMidFolders; ++m) {
      for (int l = 0; l < kLeafFolders; ++l) {
        const std::string dir =
            root + "/tree/t" + std::to_string(t) + "/m" + std::to_string(m) + "/l" + std::to_string(l);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < kFilesPerLeaf; ++f) touch(dir + "/" + file_name(n++));
      }
    }
  }
  std::filesystem::create_directories(root + "/flat");
  for (int i = 0; i < kFlatEntries; ++i) {
    // Mixed case, so the sort has to lowercase; one in twenty is a folder.
    const std::string name = (i % 3 == 0 ? "Entry-" : "entry-") + std::to_string((i * 7919) % kFlatEntries);
    if (i % 20 == 0) {
      ::mkdir((root + "/flat/" + name).c_str(), 0755);
    } else {
      touch(root + "/flat/" + name + ".md");
    }
  }
  touch(root + "/.generated");
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The best of `rounds` timings (the machine's noise only ever adds time).
double best_of(int rounds, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, millis(Clock::now() - start));
  }
  return best;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

void report(const char* name, double ours, const std::string& baseline, double theirs, const std::string& extra) {
  std::printf("{\"bench\":\"%s\",\"ours_ms\":%.1f,\"baseline\":\"%s\",\"baseline_ms\":%.1f,\"ratio\":%.3f%s}\n", name,
              ours, baseline.c_str(), theirs, ours / theirs, extra.c_str());
  std::fflush(stdout);
}

} // namespace

int main() {
  const char* kept = std::getenv("LUNSO_BENCH_DIR");
  std::string root;
  if (kept && *kept) {
    root = kept;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lunso-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    root = pattern;
  }
  std::filesystem::create_directories(root);
  if (!std::filesystem::exists(root + "/.generated")) {
    const auto start = Clock::now();
    generate(root);
    std::fprintf(stderr, "generated the workspace in %s in %.0f ms\n", root.c_str(), millis(Clock::now() - start));
  }

  vault::VaultConfig config;
  config.wiki_root = root + "/.wiki";
  config.sources_root = root;
  config.workspace = root;
  auto state = std::make_shared<vault::VaultState>(root + "/.desktop.json", config);
  dispatch::Harness harness([](dispatch::Dispatcher& d) { workspace::register_commands(d, {}); });
  harness.app().state().manage(state);

  const auto count = [](const shell::Reply& reply, const char* key) -> std::size_t {
    const auto* json = std::get_if<base::Json>(&reply);
    if (json == nullptr) return 0;
    const base::Json& list = key != nullptr ? (*json)[key] : *json;
    return list.size();
  };

  const int rounds = 5;
  std::system(("find " + quote(root) + " >/dev/null 2>&1").c_str());  // warm the caches for both sides

  struct Case {
    const char* name;
    const char* command;
    base::Json args;
    const char* list_key;  // the member holding the list, or null for a plain list
    std::string find;      // the baseline: the same folders walked, the same facts read
    const char* label;     // the baseline as reported
  };
  const std::string tree = quote(root + "/tree");
  const std::vector<Case> cases = {
      {"list_workspace_files", "list_workspace_files", base::Json{{"limit", 50'000}, {"dir", "tree"}}, "files",
       "find " + tree + " -type f -printf '%T@ %f %P\\n'", "find -type f -printf (time, name, path)"},
      {"list_workspace_notes", "list_workspace_notes", base::Json::object(), nullptr,
       "find " + quote(root) + " -type f -iname '*.md' -printf '%P\\n'", "find -type f -iname *.md"},
      {"list_tree_folder", "list_tree_folder", base::Json{{"dir", "flat"}}, "entries",
       "find " + quote(root + "/flat") + " -mindepth 1 -maxdepth 1 -printf '%T@ %y %f\\n'",
       "find -maxdepth 1 -printf (time, type, name)"},
      {"list_tree_folder_by_time", "list_tree_folder", base::Json{{"dir", "flat"}, {"byTime", true}}, "entries",
       "find " + quote(root + "/flat") + " -mindepth 1 -maxdepth 1 -printf '%T@ %y %f\\n'",
       "find -maxdepth 1 -printf (time, type, name)"},
  };
  for (const Case& c : cases) {
    std::size_t listed = 0;
    const double ours = best_of(rounds, [&] { listed = count(harness.call(c.command, c.args), c.list_key); });
    const std::string cmd = c.find + " >/dev/null";
    const double theirs = best_of(rounds, [&] { std::system(cmd.c_str()); });
    report(c.name, ours, c.label, theirs,
           ",\"listed\":" + std::to_string(listed));
  }

  if (!(kept && *kept)) std::filesystem::remove_all(root);
  return 0;
}
